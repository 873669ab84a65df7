"""In-tree PEP 517 backend: builds the extension with CMake and packs the wheel.

It needs nothing from a package index, so `pip install .` works offline.
"""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

NAME = "kelo_core"
DIST_NAME = "kelo-core"
VERSION = "0.7.3"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENTRY_POINTS = "[console_scripts]\nkelo = kelo.__main__:main\n"


def _tag():
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"cp311-abi3-{plat}"


def _metadata():
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {DIST_NAME}\n"
        f"Version: {VERSION}\n"
        "Summary: An event-sourced runtime for pipelines of LLM agents and tools\n"
        "Requires-Python: >=3.11\n"
    )


def _build_extension():
    build = os.environ.get("KELO_WHEEL_BUILD_DIR", os.path.join(ROOT, "build", "wheel"))
    cmake_args = [
        "cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=Release",
        "-DKELO_BUILD_TESTS=OFF", "-DKELO_BUILD_BENCH=OFF",
        f"-DPython3_EXECUTABLE={sys.executable}",
    ]
    subprocess.run(cmake_args, check=True, stdout=sys.stderr)
    # CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number of jobs (cmake reads it when -j is absent).
    jobs = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["-j", str(os.cpu_count() or 2)]
    subprocess.run(["cmake", "--build", build, "--target", "_kelo_core", *jobs], check=True, stdout=sys.stderr)
    return os.path.join(build, "python", "kelo")


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    staged = _build_extension()
    files = []
    for fname in sorted(os.listdir(os.path.join(ROOT, "python", "kelo"))):
        if fname.endswith(".py"):
            files.append((f"kelo/{fname}", os.path.join(ROOT, "python", "kelo", fname)))
    files.append(("kelo/_kelo_core.abi3.so", os.path.join(staged, "_kelo_core.abi3.so")))

    tag = _tag()
    dist_info = f"{NAME}-{VERSION}.dist-info"
    wheel_name = f"{NAME}-{VERSION}-{tag}.whl"
    extra = {
        f"{dist_info}/METADATA": _metadata().encode(),
        f"{dist_info}/WHEEL": (
            "Wheel-Version: 1.0\nGenerator: kelo_build\nRoot-Is-Purelib: false\n" f"Tag: {tag}\n"
        ).encode(),
        f"{dist_info}/entry_points.txt": ENTRY_POINTS.encode(),
    }
    record = []
    path = os.path.join(wheel_directory, wheel_name)
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for arcname, src in files:
            with open(src, "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if arcname.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
            record.append(_record_line(arcname, data))
        for arcname, data in extra.items():
            zf.writestr(zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0)), data)
            record.append(_record_line(arcname, data))
        record.append(f"{dist_info}/RECORD,,")
        zf.writestr(zipfile.ZipInfo(f"{dist_info}/RECORD", date_time=(2020, 1, 1, 0, 0, 0)),
                    ("\n".join(record) + "\n").encode())
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{VERSION}"
    path = os.path.join(sdist_directory, f"{base}.tar.gz")
    skip = {".git", "build", "dist", ".venv", "__pycache__"}

    def keep(info):
        parts = info.name.split("/")
        return None if any(p in skip or p.startswith("build") and i == 1 for i, p in enumerate(parts)) else info

    with tarfile.open(path, "w:gz") as tf:
        for entry in sorted(os.listdir(ROOT)):
            if entry in skip or entry.startswith("build") and entry != "build_backend":
                continue
            tf.add(os.path.join(ROOT, entry), arcname=f"{base}/{entry}", filter=keep)
        pkg = os.path.join(tempfile.mkdtemp(), "PKG-INFO")
        with open(pkg, "w") as f:
            f.write(_metadata())
        tf.add(pkg, arcname=f"{base}/PKG-INFO")
        shutil.rmtree(os.path.dirname(pkg))
    return os.path.basename(path)
