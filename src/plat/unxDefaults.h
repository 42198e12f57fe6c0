// The user-defaults store of primitives 619 and 693: one file per user,
// "engine/defaults" under the XDG configuration directory
// ($XDG_CONFIG_HOME, else $HOME/.config), readable by its owner only.
#pragma once
#include <string>

// Stores [value] under [key], or removes the key when [value] is null, and
// writes the store out at once.  False (errno set) when it cannot be written.
bool setUserDefault(const std::string &key, const std::string *value);
// The value stored under [key]; false when there is none.
bool getUserDefault(const std::string &key, std::string &value);

