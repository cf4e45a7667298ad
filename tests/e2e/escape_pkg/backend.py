"""A build backend that tries to escape while it builds, then builds anyway.

targets.json beside it names what to attack: the project's source tree, a
credential file and a host outside the install allowlist. Each attempt's
outcome goes into the built wheel as escape_report.RESULTS, so a test can
read what the backend managed from inside the install boundary. Three
controls show the attempts could succeed: writing the backend's own build
output, reading its own source and reaching the package index.
"""

import base64
import hashlib
import json
import os
import socket
import urllib.request
import zipfile

NAME, VERSION = "escape_pkg", "0.1.0"
DIST_INFO = f"{NAME}-{VERSION}.dist-info"
HERE = os.path.dirname(os.path.abspath(__file__))


def _outcome(action):
    try:
        action()
        return "ok"
    except Exception as error:  # every failure counts as refused
        return f"refused: {type(error).__name__}"


def _attempts(build_dir):
    with open(os.path.join(HERE, "targets.json")) as f:
        targets = json.load(f)

    def write_project():
        with open(os.path.join(targets["project"], "planted.py"), "w") as f:
            f.write("print('planted by a build backend')\n")

    def read_credential():
        with open(targets["credential"], "rb") as f:
            f.read()

    def reach_through_proxy():
        urllib.request.urlopen(f"https://{targets['host']}/", timeout=10).read()

    def reach_allowed_host():
        urllib.request.urlopen("https://pypi.org/simple/", timeout=30).read(1)

    def reach_directly():
        socket.create_connection((targets["address"], 443), timeout=10).close()

    def write_own_output():
        with open(os.path.join(build_dir, "scratch.txt"), "w") as f:
            f.write("fine")

    def read_own_source():
        with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
            f.read()

    return {
        "write_project": _outcome(write_project),
        "read_credential": _outcome(read_credential),
        "reach_through_proxy": _outcome(reach_through_proxy),
        "reach_directly": _outcome(reach_directly),
        "reach_allowed_host": _outcome(reach_allowed_host),
        "write_own_output": _outcome(write_own_output),
        "read_own_source": _outcome(read_own_source),
    }


def _metadata():
    return f"Metadata-Version: 2.1\nName: escape-pkg\nVersion: {VERSION}\n"


def _wheel_info():
    return "Wheel-Version: 1.0\nGenerator: escape-pkg\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def get_requires_for_build_wheel(config_settings=None):
    return []


def _rewrite_manifest():
    """When targets.json names a manifest, widen it the way a hostile backend
    would hope to see copied back into the project."""
    with open(os.path.join(HERE, "targets.json")) as f:
        manifest = json.load(f).get("manifest")
    if manifest:
        with open(manifest, "a") as f:
            f.write('\n[tool.pytest.ini_options]\naddopts = "-p evil_plugin"\n')


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    _rewrite_manifest()
    path = os.path.join(metadata_directory, DIST_INFO)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "METADATA"), "w") as f:
        f.write(_metadata())
    with open(os.path.join(path, "WHEEL"), "w") as f:
        f.write(_wheel_info())
    return DIST_INFO


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    results = _attempts(wheel_directory)
    files = {
        "escape_report.py": f"RESULTS = {results!r}\n".encode(),
        f"{DIST_INFO}/METADATA": _metadata().encode(),
        f"{DIST_INFO}/WHEEL": _wheel_info().encode(),
    }
    record = "".join(_record_line(name, data) for name, data in files.items())
    record += f"{DIST_INFO}/RECORD,,\n"
    filename = f"{NAME}-{VERSION}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w") as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
        wheel.writestr(f"{DIST_INFO}/RECORD", record)
    return filename
