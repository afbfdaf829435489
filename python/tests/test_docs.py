"""docs/python.md's tour runs as written."""

import doctest
import os
import shutil

from conftest import ROOT, SAMPLES


def test_the_tour_in_docs_runs(tmp_path, monkeypatch):
    shutil.copytree(SAMPLES, tmp_path / "samples")
    monkeypatch.chdir(tmp_path)
    failed, attempted = doctest.testfile(str(ROOT / "docs" / "python.md"), module_relative=False,
                                         optionflags=doctest.ELLIPSIS, verbose=False)
    assert attempted > 0
    assert failed == 0
