// The class a person meant when the name they typed names none: stc's
// answer to a -main that names no class and the engine's to a class named
// on its command line share this rule, so that both suggest the same.
#pragma once
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

// The class name in [typed] when it was written as a class file's name:
// "my/Hello.som" and "Hello.som" are Hello; any other text is itself.
inline std::string_view classNameTyped(std::string_view typed) {
    constexpr std::string_view ending = ".som";
    if (typed.size() <= ending.size() || typed.substr(typed.size() - ending.size()) != ending) return typed;
    typed.remove_suffix(ending.size());
    size_t slash = typed.rfind('/');
    return slash == std::string_view::npos ? typed : typed.substr(slash + 1);
}

// The one of [names] that [typed] was probably meant to be: one it differs
// from only in the case of its letters, or by being written as its class
// file's name (classNameTyped), the exact spelling first.  "" when none
// is, or when [typed] is itself one of [names].
inline std::string nearName(std::string_view typed, const std::vector<std::string> &names) {
    auto sameIgnoringCase = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); i++)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    };
    std::string_view meant = classNameTyped(typed);
    const std::string *near = nullptr;
    for (const std::string &n : names) {
        if (n == typed) return "";
        if (n == meant) near = &n;
        else if (!near && sameIgnoringCase(n, meant)) near = &n;
    }
    return near ? *near : "";
}
