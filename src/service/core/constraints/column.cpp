// Statistics of one training column: counts, numeric statistics after outlier removal, value counts.
#include <vk/classes.hpp>
#include <vk/keys.hpp>
#include <vk/module.hpp>
#include <vk/objtable.hpp>

#include <string>

namespace py = pybind11;
using vk::Call;
using vk::req;
using vk::Ty;

namespace {

// True when every quartile equals the first, compared with == (no identity shortcut: a NaN quartile equals
// nothing, itself included); pandas' missing value counts as missing too.
bool all_equal_first(const py::object &percentiles) {
    // A list of its own: the == below may run Python code that changes the caller's list under the loop.
    PyObject *copy = PySequence_List(percentiles.ptr());
    if (copy == nullptr) throw py::error_already_set();
    py::list p = py::reinterpret_steal<py::list>(copy);
    if (p.empty()) return true;
    py::object missing = py::module_::import("pandas").attr("NA");
    py::object first = p[0];
    for (auto e : p) {
        if (e.is(missing) || first.is(missing)) return false;
        if (!vk::compares(e, first, Py_EQ)) return false;
    }
    return true;
}

}  // namespace

VK_MODULE(column, "service.core.constraints.column") {
    py::object np = py::module_::import("numpy");
    py::object SparseDtype = py::module_::import("pandas").attr("SparseDtype");
    py::object ColumnType = vk::import_from("service.core.constraints.constants", "ColumnType");
    py::object remove_outliers = vk::import_from("service.core.constraints.util", "remove_outliers");
    py::object get_primitive_value = vk::import_from("service.core.constraints.util", "get_primitive_value");
    py::object CONT = ColumnType.attr("NUMERIC_CONTINUOUS"), DISC = ColumnType.attr("NUMERIC_DISCRETE"),
               CAT = ColumnType.attr("CATEGORICAL");
    auto is_numeric = [CONT, DISC](const py::object &dtype) { return dtype.equal(CONT) || dtype.equal(DISC); };
    py::list quartiles;
    quartiles.append(0.25);
    quartiles.append(0.5);
    quartiles.append(0.75);

    vk::ClassBuilder b(m, "DataColumn");
    b.doc("Statistics of one column of a client model's training data.");
    b.method(
        "__init__", {req("name", Ty::Str), req("dtype")},
        [](Call &c) {
            c.self.attr("name") = c[0];
            c.self.attr("dtype") = c[1];
            c.self.attr("sparse") = false;
            c.self.attr("skip_learning") = false;
            return py::none();
        },
        "name: human-readable name of the column, without whitespace; dtype: the data type of the column.");
    b.method("compute_stats", {req("training_data")}, [is_numeric, CAT, DISC](Call &c) {
        py::object self = c.self, data = c[0];
        self.attr("count") = py::len(data.attr("index"));
        py::object dtype = self.attr("dtype");
        if (is_numeric(dtype)) self.attr("set_numeric_stats")(data);
        if (dtype.equal(CAT) || dtype.equal(DISC))
            // A label that several columns share selects a frame, whose counts group rows: kept off pandas'
            // all-text table where a text holds a lone surrogate.
            self.attr("value_counts") = vk::value_counts(data[self.attr("name")].attr("dropna")());
        return py::none();
    });
    b.method("set_numeric_stats", {req("training_data")}, [=](Call &c) {
        py::object self = c.self;
        py::object values = c[0][self.attr("name")].attr("dropna")();
        py::object dtype = values.attr("dtype");
        // pandas has no standard deviation of a sparse column: its dense form gives that of the dtype it holds.
        if (py::isinstance(dtype, SparseDtype)) {
            values = values.attr("sparse").attr("to_dense")();
            dtype = values.attr("dtype");
        }
        // A nullable column (Int64, Float64, boolean) holds no missing value once dropped: its NumPy form gives
        // plain statistics, where pandas' own missing value would otherwise reach the dictionary.
        if (!py::isinstance(dtype, np.attr("dtype")) && py::hasattr(dtype, "numpy_dtype")) {
            py::object inner = dtype.attr("numpy_dtype");
            if (py::isinstance(inner, np.attr("dtype")))
                values = values.attr("astype")(py::str(inner.attr("kind")).cast<std::string>() == "b" ? py::object(py::str("float64")) : inner);
            dtype = values.attr("dtype");
        }
        // A float wider than a double (float128) is read as the doubles it rounds to, as outlier removal reads
        // it: its statistics are then float64's, which JSON can hold. A value beyond the double range becomes an
        // infinity, which outlier removal drops as it does in a float64 column.
        if (py::isinstance<py::dtype>(dtype)) {
            py::dtype d = py::reinterpret_borrow<py::dtype>(dtype);
            if (d.kind() == 'f' && d.itemsize() > 8) values = values.attr("astype")("float64");
        }
        auto quantiles = [&](const py::object &v) {
            return v.attr("quantile")(py::arg("q") = quartiles).attr("values").attr("tolist")();
        };
        self.attr("percentiles") = quantiles(values);
        self.attr("sparse") = all_equal_first(self.attr("percentiles"));
        values = remove_outliers(values, self.attr("percentiles"));
        values.attr("sort_values")(py::arg("inplace") = true);
        self.attr("min") = get_primitive_value(np.attr("min")(values));
        self.attr("max") = get_primitive_value(np.attr("max")(values));
        self.attr("mean") = get_primitive_value(np.attr("mean")(values));
        self.attr("std") = get_primitive_value(np.attr("std")(values));
        self.attr("count_actual") = py::len(values);
        self.attr("percentiles") = quantiles(values);
        return py::none();
    });
    b.method("to_json", {}, [is_numeric](Call &c) {
        py::object self = c.self;
        py::dict d;
        d["name"] = self.attr("name");
        d["dtype"] = self.attr("dtype").attr("value");
        d["count"] = self.attr("count");
        d["sparse"] = self.attr("sparse");
        d["skip_learning"] = self.attr("skip_learning");
        if (is_numeric(self.attr("dtype"))) {
            for (const char *k : {"min", "max", "mean", "std", "percentiles", "count_actual"}) d[k] = self.attr(k);
        }
        return d;
    });
    b.method("from_json", {req("json_obj")}, [is_numeric](Call &c) {
        py::object self = c.self, get = c[0].attr("get");
        self.attr("count") = get("count");
        self.attr("sparse") = get("sparse");
        py::object skip = get("skip_learning");
        self.attr("skip_learning") = skip.is_none() ? py::bool_(false) : skip;
        if (!is_numeric(self.attr("dtype"))) return py::none();
        for (const char *k : {"min", "max", "mean", "std", "percentiles", "count_actual"}) self.attr(k) = get(k);
        if (self.attr("sparse").is_none()) self.attr("sparse") = all_equal_first(self.attr("percentiles"));
        return py::none();
    });
    b.build();
}
