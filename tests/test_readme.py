"""The README's tour runs as written."""
import pathlib
import re


def test_readme_tour_runs(capsys):
    text = (pathlib.Path(__file__).parent.parent / "README.md").read_text()
    code = re.findall(r"```python\n(.*?)```", text, re.S)[0]
    exec(compile(code, "README.md", "exec"), {})
    assert "-1j * (Y|[0])" in capsys.readouterr().out
