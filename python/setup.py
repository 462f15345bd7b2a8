"""Build of korvel's extension: the korvelv1 library's sources, compiled in.

The extension compiles the library's own sources (the checkout's src/, every
.cpp but the R package's glue, init.cpp and r_*.cpp) with the numeric flags
of the library's other builds (C++17, -ffp-contract=off, -fopenmp-simd; never
-ffast-math or -march=native) and the tool's -O3, so that there is one copy
of the sources and the same bits as the command-line tool and R. It exports
only its module's entry point. Build it from a checkout (pip install
--no-build-isolation ./python); KORVEL_SOURCE_DIR names the checkout when the
package's folder stands elsewhere, KORVEL_BUILD_DIR where to build (default:
build/ here).
"""
import glob
import os
import sys

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension
from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))
root = os.environ.get("KORVEL_SOURCE_DIR", os.path.dirname(here))
library = os.path.join(root, "src")
header = os.path.join(root, "include", "korvelv1.h")
if not os.path.isfile(header) or not os.path.isdir(library):
    sys.exit(
        "korvel: the korvelv1 library's sources are not at %s (include/ and src/); build the "
        "package from a checkout (pip install --no-build-isolation ./python), or name the "
        "checkout in KORVEL_SOURCE_DIR" % root
    )

sources = sorted(
    path for path in glob.glob(os.path.join(library, "*.cpp"))
    if os.path.basename(path) != "init.cpp" and not os.path.basename(path).startswith("r_")
)
exports = os.path.join(here, "ext", "native.map")

# setuptools takes the sources relative to this folder, its working directory.
extension = Pybind11Extension(
    "korvel._native",
    [os.path.join("ext", "native.cpp")] + [os.path.relpath(path, here) for path in sources],
    include_dirs=[os.path.join(root, "include"), library],
    define_macros=[("KORVEL_BUILDING", None)],
    cxx_std=17,
    # The tool's optimisation (CMake's Release), after Python's own -O2.
    extra_compile_args=["-O3", "-ffp-contract=off", "-fopenmp-simd"],
    extra_link_args=["-pthread", "-Wl,--version-script=" + exports],
    depends=[os.path.relpath(path, here)
             for path in [header, exports] + glob.glob(os.path.join(library, "*.h"))],
)

# The library's files compile side by side: KORVEL_BUILD_JOBS of them (default:
# every core).
ParallelCompile("KORVEL_BUILD_JOBS").install()

# KORVEL_BUILD_DIR: where setuptools builds (its build/ and the egg-info),
# so that a build writes nothing into the checkout (the test suite's does not).
options = {}
if os.environ.get("KORVEL_BUILD_DIR"):
    build_dir = os.path.abspath(os.environ["KORVEL_BUILD_DIR"])
    os.makedirs(build_dir, exist_ok=True)
    options = {"build": {"build_base": build_dir}, "egg_info": {"egg_base": build_dir}}

setup(ext_modules=[extension], options=options)
