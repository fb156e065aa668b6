#pragma once

#include <filesystem>
#include <string>

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
// With enter = true the process's working folder moves into it for the object's life (the bot
// resolves "data", "tmp_data" and its FIFO against the working folder).
class TempDir {
public:
    explicit TempDir(bool enter = false);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir; }
    std::filesystem::path operator/(const std::string& rel) const { return dir / rel; }

private:
    std::filesystem::path dir;
    std::filesystem::path previous;
    bool entered;
};
