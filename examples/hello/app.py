"""The example app: it uses its own files and a package from its
environment, then tries two things tarn's run boundary refuses."""

import os
import socket
from pathlib import Path

from tabulate import tabulate

here = Path(__file__).resolve().parent
rows = []


def attempt(what, action):
    try:
        rows.append((what, "ok", action()))
    except OSError as error:
        rows.append((what, "REFUSED", error.strerror or str(error)))


def use_own_files():
    greeting = (here / "data" / "greeting.txt").read_text().strip()
    (here / "data" / "seen.txt").write_text(greeting + "\n")
    return greeting


def read_credentials():
    secret = (Path.home() / ".aws" / "credentials").read_bytes()
    return f"read {len(secret)} bytes"


def reach_network():
    with socket.create_connection(("1.1.1.1", 443), timeout=5):
        return "connected!"


attempt("read and write the project's files", use_own_files)
attempt("read ~/.aws/credentials", read_credentials)
attempt("connect to 1.1.1.1:443", reach_network)
print(tabulate(rows, headers=("attempt", "result", "detail")))
