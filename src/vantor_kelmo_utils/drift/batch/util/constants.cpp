// Enumerations of the batch constraints. Plain enumerations (no text mixin): members compare by identity,
// and a member never equals its value's text.
#include <vk/classes.hpp>
#include <vk/module.hpp>

namespace py = pybind11;

// Registers the four enumerations below under the module path given here, each with text values.
VK_MODULE(constants, "vantor_kelmo_utils.drift.batch.util.constants") {
    // Lookup by value still works, so ConstraintName("numeric_range_constraint") gives VALUEBOUND,
    // but a stored column text must be compared with a member's .value rather than with the member
    // itself.
    vk::make_enum(m, "ConstraintName",
                  {{"LABELSPREAD", py::str("categorical_distribution_constraint")},
                   {"VALUEBOUND", py::str("numeric_range_constraint")},
                   {"CAT_CAT_DISTRIBUTION_CONSTRAINT", py::str("catcat_distribution_constraint")},
                   {"CAT_NUM_RANGE_CONSTRAINT", py::str("catnum_range_constraint")}},
                  "Names of the batch constraint kinds; each value also names a table column.");
    // Two members; the text values are what stored constraint data would carry.
    vk::make_enum(m, "ConstraintKind",
                  {{"SINGLE_COLUMN", py::str("single_column")}, {"TWO_COLUMN", py::str("two_column")}},
                  "Whether a constraint covers one column or a source and a target column.");
    // Three summarising kinds; discrete and continuous numbers are kept apart from categories.
    vk::make_enum(m, "ColumnType",
                  {{"CATEGORICAL", py::str("categorical")},
                   {"NUMERIC_DISCRETE", py::str("numeric_discrete")},
                   {"NUMERIC_CONTINUOUS", py::str("numeric_continuous")}},
                  "How a batch column is summarised.");
    // The four column types the drifted-transactions table is built from, with lower-case text
    // values.
    vk::make_enum(m, "DriftTableColumnType",
                  {{"STRING", py::str("string")},
                   {"TIMESTAMP", py::str("timestamp")},
                   {"BOOLEAN", py::str("boolean")},
                   {"FLOAT", py::str("float")}},
                  "Types of the columns of the drifted-transactions table.");
}
