"""The two distributions: the native wheel carries the three extension modules and nothing of
a host; the stand-in host is pure Python; installed side by side they form one package tree."""

import importlib.metadata
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
MODULES = [
    f"vexa/qor/aaa/premium{SUFFIX}",
    f"vexa/qor/aaa/resources/tethras{SUFFIX}",
    f"vexa/qor/aaa/services/tethras_service{SUFFIX}",
]
HOST_FILES = [
    "vexa/__init__.py",
    "vexa/qor/__init__.py",
    "vexa/qor/aaa/__init__.py",
    "vexa/qor/aaa/app.py",
    "vexa/qor/aaa/broker.py",
    "vexa/qor/aaa/config.py",
    "vexa/qor/aaa/database.py",
    "vexa/qor/aaa/resources/__init__.py",
    "vexa/qor/aaa/services/__init__.py",
]


def _clean_env():
    """The environment for a build or a child interpreter: no sanitizer runtime preloaded
    (a compiler run under it is not what is being tested)."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def _wheel(tmp_path, project, *options):
    out = tmp_path / "wheels"
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-q", "-w", str(out), *options, str(project)],
        cwd=ROOT, env=_clean_env(), check=True, capture_output=True, text=True,
    )
    (wheel,) = out.glob("*.whl")
    return wheel


def _payload(names, dist_info):
    """The names outside the dist-info folder; asserts the dist-info holds what a wheel's does."""
    meta = sorted(n.split("/", 1)[1] for n in names if n.startswith(dist_info + "/"))
    assert {"METADATA", "RECORD", "WHEEL"} <= set(meta)
    assert "licenses/LICENSE" in meta
    return sorted(n for n in names if not n.startswith(dist_info + "/"))


@pytest.fixture(scope="module")
def native_wheel(tmp_path_factory):
    if os.environ.get("VEXA_SANITIZE_RUN"):
        pytest.skip("the wheel is built and checked in the normal pass")
    # Reuses the normal build folder, so only CMake's install step runs again.
    return _wheel(tmp_path_factory.mktemp("native"), ROOT)


@pytest.fixture(scope="module")
def host_wheel(tmp_path_factory):
    return _wheel(tmp_path_factory.mktemp("host"), ROOT / "host")


def test_native_wheel_holds_the_three_modules_and_its_dist_info_only(native_wheel):
    names = zipfile.ZipFile(native_wheel).namelist()
    assert _payload(names, "vexa_qor_aaa_native-0.1.0.dist-info") == MODULES
    assert not [n for n in names if n.endswith(".py")]


def test_host_wheel_is_the_pure_python_host(host_wheel):
    assert host_wheel.name == "vexa_qor_aaa_host-0.1.0-py3-none-any.whl"
    names = zipfile.ZipFile(host_wheel).namelist()
    assert _payload(names, "vexa_qor_aaa_host-0.1.0.dist-info") == HOST_FILES


@pytest.mark.parametrize(
    ("distribution", "expected"),
    [("vexa-qor-aaa-native", MODULES), ("vexa-qor-aaa-host", HOST_FILES)],
)
def test_installed_distributions_own_their_files_only(distribution, expected):
    files = importlib.metadata.files(distribution)
    owned = sorted(str(f) for f in files if not str(f).split("/")[0].endswith(".dist-info") and "__pycache__" not in str(f))
    assert owned == expected


def test_metadata_names_readme_license_urls_and_classifiers():
    for distribution in ("vexa-qor-aaa-native", "vexa-qor-aaa-host"):
        meta = importlib.metadata.metadata(distribution)
        assert meta["License-Expression"] == "LicenseRef-Proprietary"
        assert meta["Description-Content-Type"] == "text/markdown"
        assert meta.get_payload().startswith("# vexa")
        assert {url.split(",")[0] for url in meta.get_all("Project-URL")} >= {"Homepage", "Source", "Issues"}
        assert "Programming Language :: Python :: 3.12" in meta.get_all("Classifier")
        assert "Private :: Do Not Upload" in meta.get_all("Classifier")


def test_the_two_wheels_unpacked_into_one_folder_import_as_one_package(tmp_path, host_wheel):
    """What pip does when both are installed into one environment: the host's regular packages
    receive the native files. The modules are taken from the installed native distribution."""
    site = tmp_path / "site"
    zipfile.ZipFile(host_wheel).extractall(site)
    installed = importlib.metadata.distribution("vexa-qor-aaa-native")
    for name in MODULES:
        shutil.copy(installed.locate_file(name), site / name)
    code = (
        "import vexa.qor.aaa.resources.tethras as r, vexa.qor.aaa.premium as p, vexa.qor.aaa.broker as b;"
        "print(r.__file__); print(p.__file__); print(b.__file__); print(r.APITethras.__mro__[1].__name__)"
    )
    result = subprocess.run(
        [sys.executable, "-I", "-c", f"import sys; sys.path.insert(0, {str(site)!r}); {code}"],
        # The environment as it is: under the sanitizer pass the modules need their runtimes.
        capture_output=True, text=True, check=True, cwd=tmp_path,
    )
    lines = result.stdout.splitlines()
    assert all(line.startswith(str(site)) for line in lines[:3])
    assert lines[3] == "Resource"


def test_a_build_without_a_compiler_says_what_to_install(tmp_path):
    # The tools a build would use: the venv's (from PyPI) first, else the machine's.
    path = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    cmake = shutil.which("cmake", path=path)
    if cmake is None:
        pytest.skip("no cmake")
    generator = ["-G", "Ninja"] if shutil.which("ninja", path=path) else []
    env = _clean_env() | {"CXX": str(tmp_path / "no-such-compiler"), "PATH": path}
    result = subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(tmp_path / "build"), *generator],
        env=env, capture_output=True, text=True,
    )
    assert result.returncode != 0
    assert "\n  No C++20 compiler found: install one (Debian: apt-get install g++)\n" in result.stderr


def test_an_isolated_build_on_a_machine_without_cmake_asks_pypi_for_cmake_and_ninja(tmp_path):
    empty = tmp_path / "bin"
    empty.mkdir()
    code = "from scikit_build_core.build import get_requires_for_build_wheel as g; print(g())"
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=ROOT, env=_clean_env() | {"PATH": str(empty)},
        capture_output=True, text=True, check=True,
    )
    requires = result.stdout.strip()
    assert "'cmake>=3.24'" in requires and "'ninja" in requires
