"""Module loading: one module object per process, one interpreter, no re-initialisation."""
import ctypes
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
