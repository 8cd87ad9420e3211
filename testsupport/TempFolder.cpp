#include "TempFolder.h"

#include <stdlib.h>

#include <stdexcept>

namespace tarnwick::test {

TempFolder::TempFolder() {
    char pattern[] = "/tmp/twk-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    removeTree(path_);
}

void removeTree(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
    }
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace tarnwick::test
