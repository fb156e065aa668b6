#pragma once

#include <uv.h>

// Turns a member function into a plain libuv callback. The object is found through the handle's
// data field, which must hold it before the handle can fire; the object must outlive the handle.
//   uv_async_init(loop, &h, member<Lyrabridge, &Lyrabridge::on_request, uv_async_t*>()());
template <typename T, auto Fun, typename H, typename... Args>
struct member {
    auto operator()() const
    {
        return [](H handle, Args... args) {
            auto* self = static_cast<T*>(reinterpret_cast<uv_handle_t*>(handle)->data);
            (self->*Fun)(handle, args...);
        };
    }
};
