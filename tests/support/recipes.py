"""The recipes of a document, for the tests that run them as they stand."""
import re


def recipes(doc):
    """{name: code} for every code block whose first line is "# recipe: NAME"."""
    found = {}
    for block in re.findall(r"```(?:sh|python)\n(.*?)```", doc.read_text(), re.S):
        first, _, rest = block.partition("\n")
        if first.startswith("# recipe: "):
            found[first[len("# recipe: "):]] = rest
    return found
