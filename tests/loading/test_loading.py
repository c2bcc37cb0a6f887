"""Module loading: one module object per process, one interpreter, no re-initialisation."""
import ctypes
import enum
import inspect
import importlib
import subprocess
import sys
import textwrap

import pytest

MODULES = [
    "service.core.constraints.constants",
    "service.core.constraints.util",
    "service.core.constraints.rulecore",
    "service.core.constraints.column",
    "service.core.constraints.valuespread",
    "service.core.constraints.labelspread",
    "service.core.constraints.pairspread",
    "service.core.constraints.splitspread",
    "service.core.constraints.manager",
    "service.core.constraints.entity",
    "service.core.entity.sentinelnet",
    "vantor_kelmo_utils.drift.forgehand",
]


def _importable(name):
    try:
        importlib.import_module(name)
        return True
    except ImportError:
        return False


@pytest.fixture(params=[m for m in MODULES if _importable(m)])
def modname(request):
    return request.param


def test_reimport_and_reload_yield_first_module(modname):
    first = importlib.import_module(modname)
    assert importlib.reload(first) is first
    del sys.modules[modname]
    assert importlib.import_module(modname) is first
    assert sys.modules[modname] is first


def test_module_is_a_compiled_extension(modname):
    mod = importlib.import_module(modname)
    assert mod.__file__.endswith(".so")


def test_exec_into_another_module_object_is_refused(modname):
    mod = importlib.import_module(modname)
    lib = ctypes.PyDLL(mod.__file__)
    short = modname.rsplit(".", 1)[1]
    init = getattr(lib, "PyInit_" + short)
    init.restype = ctypes.c_void_p
    module_def = init()
    api = ctypes.pythonapi
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    api.PyModule_ExecDef.restype = ctypes.c_int
    other = type(sys)(modname)
    with pytest.raises(RuntimeError) as err:
        api.PyModule_ExecDef(other, module_def)
    assert str(err.value) == (
        "Module '%s' has already been imported. Re-initialisation is not supported." % short)


def test_second_interpreter_is_refused():
    code = textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        import service.core.constraints.constants
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import service.core.constraints.constants")
        except Exception as exc:
            print(type(exc).__name__, exc)
        else:
            print("loaded")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "ImportError'>: Interpreter change detected - this module can only be loaded into one " \
           "interpreter per process." in out


def test_no_warning_on_matching_runtime():
    code = "import warnings; warnings.simplefilter('error'); import service.core.constraints.constants"
    subprocess.run([sys.executable, "-c", code], check=True)


def _own_callables():
    """Every function and method that our modules define, with its dotted name."""
    import pkgutil
    import types
    found = []
    for pkg in ("service", "vantor_kelmo_utils"):
        root = importlib.import_module(pkg)
        for info in pkgutil.walk_packages(root.__path__, pkg + "."):
            if info.ispkg:
                continue
            mod = importlib.import_module(info.name)
            for name, obj in vars(mod).items():
                if isinstance(obj, types.BuiltinFunctionType) and getattr(obj, "__module__", None) in (None, mod.__name__):
                    found.append((f"{info.name}.{name}", obj))
                elif isinstance(obj, type) and obj.__module__ == mod.__name__ and not issubclass(obj, enum.Enum):
                    if "__init__" in vars(obj):
                        found.append((f"{info.name}.{name}", obj))
                    for attr, member in vars(obj).items():
                        member = getattr(member, "__func__", member)  # static, class and instance methods
                        if isinstance(member, types.BuiltinFunctionType):
                            found.append((f"{info.name}.{name}.{attr}", getattr(obj, attr)))
    return found


def test_every_callable_has_a_signature():
    callables = _own_callables()
    assert any(name.endswith("DriftDetectionModel.__init__") for name, _ in callables)
    missing = []
    for name, fn in callables:
        try:
            inspect.signature(fn)
        except (ValueError, TypeError) as exc:
            missing.append(f"{name}: {exc}")
    assert missing == []
    from service.core.entity.sentinelnet import DriftDetectionModel
    from service.core.constraints.splitspread import CategoricalNumericDistributionConstraint
    # Defaults that are containers show as such; the shared default itself is what a call gets.
    assert str(inspect.signature(DriftDetectionModel)) == "(label_column, feature_columns, categorical_columns=[])"
    assert str(inspect.signature(CategoricalNumericDistributionConstraint.from_json)) == "(self, json_obj, columns={})"
    assert "categorical_columns=[]" in __import__("pydoc").render_doc(DriftDetectionModel)

    class Own(DriftDetectionModel):
        def __init__(self, extra):
            pass

    class Kept(DriftDetectionModel):
        pass

    assert str(inspect.signature(Own)) == "(extra)"
    assert str(inspect.signature(Kept)) == str(inspect.signature(DriftDetectionModel))
