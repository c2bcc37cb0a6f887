// Enumerations of the in-memory data constraints.
#include <vk/classes.hpp>
#include <vk/module.hpp>

namespace py = pybind11;

// Registers three enumerations whose members carry text values. Other modules look members up by
// value; for example, the constraint set's JSON reader calls ConstraintName(d["name"]) and then
// maps the member's name to the class that rebuilds it.
VK_MODULE(constants, "service.core.constraints.constants") {
    // These values are the "name" written into each constraint's JSON. A new kind needs a member
    // here and an entry in the set's name-to-kind table, or reading it back raises ValueError.
    vk::make_enum(m, "ConstraintName",
                  {{"VALUESPREAD", py::str("numeric_distribution_constraint")},
                   {"LABELSPREAD", py::str("categorical_distribution_constraint")},
                   {"CAT_CAT_DISTRIBUTION_CONSTRAINT", py::str("catcat_distribution_constraint")},
                   {"CAT_NUM_DISTRIBUTION_CONSTRAINT", py::str("catnum_distribution_constraint")}},
                  "Names of the in-memory constraint kinds.");
    // Two-column kinds learn from a source column and a target column, so learn_constraints takes
    // three arguments instead of two.
    vk::make_enum(m, "ConstraintKind",
                  {{"SINGLE_COLUMN", py::str("single_column")}, {"TWO_COLUMN", py::str("two_column")}},
                  "Whether a constraint covers one column or a source and a target column.");
    // The manager learns both numeric and categorical distributions for NUMERIC_DISCRETE columns,
    // only categorical ones for CATEGORICAL, and only numeric ones for NUMERIC_CONTINUOUS.
    vk::make_enum(m, "ColumnType",
                  {{"NUMERIC_CONTINUOUS", py::str("numeric_continuous")},
                   {"NUMERIC_DISCRETE", py::str("numeric_discrete")},
                   {"CATEGORICAL", py::str("categorical")}},
                  "How a column is summarised.");
}
