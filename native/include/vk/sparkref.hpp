// Column references for Spark: a bare name with a dot reads as a nested field, and one with a backtick
// does not parse, so every reference is quoted in backticks (a backtick inside doubled).
#pragma once

#include <string>

namespace vk {

inline std::string spark_quoted(const std::string &name) {
    std::string q = "`";
    for (char ch : name) {
        if (ch == '`') q += '`';
        q += ch;
    }
    return q + "`";
}

}  // namespace vk
