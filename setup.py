"""The build of cascade_tools under pip: scikit-build runs the project's
CMake build for the interpreter that runs pip and puts the package (and
nothing else) into the wheel. See pyproject.toml."""
import re
from pathlib import Path

from skbuild import setup

version = re.search(r"project\(cascade_tools VERSION ([0-9.]+)", Path("CMakeLists.txt").read_text()).group(1)

setup(
    version=version,
    packages=["cascade_tools"],
    package_dir={"cascade_tools": "python/cascade_tools"},
    package_data={"cascade_tools": ["py.typed", "_core.pyi"]},
    cmake_args=["-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=Release"],
    cmake_install_dir=".",
)
