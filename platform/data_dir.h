// Where an installed program keeps the files it writes for its user.
#pragma once

#include <filesystem>
#include <string_view>

namespace quillmer {

// The folder for an installed program's own files: its executable's folder
// exe_dir when the program may write there (a copy the user unpacked or
// installed for themselves); otherwise, as for a system-wide install, the
// user's data folder for app by the XDG Base Directory convention:
// xdg_data_home/app when xdg_data_home is an absolute path, else
// home/.local/share/app when home is one. nullptr stands for an unset
// variable; relative values are ignored, as the convention asks. With neither
// usable, exe_dir is kept, and creating folders there fails as it would have.
std::filesystem::path writable_data_dir(const std::filesystem::path& exe_dir, bool exe_dir_writable,
                                        std::string_view app, const char* xdg_data_home,
                                        const char* home);

// Whether this process may create entries in the folder dir.
bool dir_is_writable(const std::filesystem::path& dir);

}  // namespace quillmer
