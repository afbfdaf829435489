"""The type stubs describe the compiled module as it is."""

import ast
import inspect
import pathlib

import zra
from zra import _zra


def test_the_stubs_name_what_the_module_has():
    tree = ast.parse((pathlib.Path(zra.__file__).parent / "_zra.pyi").read_text())
    stubbed = {node.name: node for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    public = {name for name in dir(_zra) if not name.startswith("_")}
    assert set(stubbed) == public
    for name, node in stubbed.items():
        if isinstance(node, ast.ClassDef) and not issubclass(getattr(_zra, name), BaseException):
            members = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
            real = {m for m in vars(getattr(_zra, name)) if not m.startswith("_")}
            assert real <= members, (name, real - members)


def test_help_explains_the_package():
    assert "zipfile" in zra.__doc__
    for name in zra.__all__:
        value = getattr(zra, name)
        if inspect.isclass(value) or inspect.isfunction(value):
            assert inspect.getdoc(value), name
