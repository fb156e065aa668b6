/*
 * Makes a uniquely named folder, optionally moves the process into it, and undoes both on
 * destruction, where error codes replace exceptions because a destructor must not throw.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

TempDir::TempDir(bool enter) : entered(enter)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lyrabridge-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern then holds the real name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    if (entered) {
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (entered)
        std::filesystem::current_path(previous, ec);
    // Give back the rights a test may have taken from a folder, so that everything can be removed.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Rights are added before increment() tries to open the folder. Symlinks are skipped
        // because permissions() would follow them out of the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    ec.clear();
    std::filesystem::remove_all(dir, ec);
}
