// Column references for Spark: a bare name with a dot reads as a nested field, and one with a backtick
// does not parse, so every reference is quoted in backticks (a backtick inside doubled). Kept as Python
// text: a column name need not have a UTF-8 form.
#pragma once

#include <pybind11/pybind11.h>

namespace vk {

inline pybind11::str spark_quoted(const pybind11::handle &name) {
    return pybind11::str("`{}`").format(pybind11::str(name).attr("replace")("`", "``"));
}

}  // namespace vk
