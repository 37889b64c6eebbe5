"""The module at the edges of the machine: bounded memory, a full temporary
folder, Ctrl-C during a long run and a fork while another thread reads. Each
case runs in a child Python with its own limits and a time bound."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import orvisk

from conftest import SAMPLE, TEMPLATES

# Address space of a child: enough for Python, numpy and the sample's
# analysis, far too little for a large lattice.
MEMORY = 1536 << 20


def child_code(code: str) -> str:
    return textwrap.dedent(f"""\
        import resource, sys
        import numpy as np
        import orvisk
        resource.setrlimit(resource.RLIMIT_AS, ({MEMORY}, {MEMORY}))
        """) + textwrap.dedent(code)


def run_child(code: str, *args, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", child_code(code), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def sparse_dsbb(path, side):
    """A DSBB grid of side x side zero doubles that takes no disk space."""
    header = b"DSBB" + side.to_bytes(2, "little") * 2 + np.array([0, 1000, 0, 1000, 0, 1], "<f8").tobytes()
    with open(path, "wb") as file:
        file.write(header)
        file.truncate(len(header) + side * side * 8)
    return path


@pytest.mark.parametrize("call, text", [
    ("orvisk.Scan.from_array(np.broadcast_to(0.0, (32767, 32767)), 1.0)",
     "32767 x 32767 samples need 4.0 GiB for 1 plane, more than the "),
    ("orvisk.analyse(sys.argv[1])", "5000 x 5000 samples need 2.2 GiB for 9 planes, more than the "),
    ("orvisk.analyse(orvisk.read(sys.argv[1]))", "5000 x 5000 samples need 2.2 GiB for 9 planes, more than the "),
])
def test_lattices_beyond_memory_raise_memory_error(tmp_path, call, text):
    child = run_child(f"""
        try:
            {call}
        except MemoryError as error:
            print(error)
        """, sparse_dsbb(tmp_path / "big.grd", 5000))
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith(text) and child.stdout.endswith(" GiB available\n"), child.stdout


def test_threads_the_memory_cannot_hold_leave_the_report_as_it_is():
    """Threads that cannot start, or whose copies do not fit, leave their objects to the run."""
    child = run_child("""
        templates = sys.argv[2:]
        one = orvisk.analyse(sys.argv[1], templates=templates, threads=1).report_csv()
        many = orvisk.analyse(sys.argv[1], templates=templates, threads=2000).report_csv()
        print(one == many, len(one.splitlines()))
        """, SAMPLE / "sample.grd", *TEMPLATES)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "True 35\n"


FULL_FOLDER_CODE = """
    import errno, os
    try:
        orvisk.analyse(sys.argv[1], templates=sys.argv[2:])
    except OSError as error:
        print(error.errno in (errno.ENOSPC, errno.EFBIG), error.strerror)
    print(os.listdir(os.environ["TMPDIR"]))
    """


def test_a_report_the_temporary_folder_cannot_hold_is_an_error(tmp_path):
    """Past a file size limit the report's temporary file fails: OSError, nothing left."""
    code = child_code("""
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        """) + textwrap.dedent(FULL_FOLDER_CODE)
    child = subprocess.run([sys.executable, "-c", code, str(SAMPLE / "sample.grd"), *map(str, TEMPLATES)],
                           capture_output=True, text=True, timeout=60, env={**os.environ, "TMPDIR": str(tmp_path)})
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("True Cannot write CSV file " + str(tmp_path) + "/orvisk-report-"), child.stdout
    assert child.stdout.endswith("\n[]\n")


def test_a_full_temporary_folder_is_an_error(tmp_path):
    """A private tmpfs of 64 KiB, filled up, as the temporary folder (needs root and mount namespaces)."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    script = tmp_path / "child.py"
    script.write_text(child_code(FULL_FOLDER_CODE))
    shell = (f'mount -t tmpfs -o size=64k orvisk-test "{folder}" && '
             f'(head -c 1048576 /dev/zero > "{folder}/filler" 2>/dev/null; true) && '
             f'mv "{folder}/filler" "{folder}/.filler" && '
             f'TMPDIR="{folder}" "{sys.executable}" "{script}" "$@"')
    try:
        child = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", shell, "sh",
                                str(SAMPLE / "sample.grd"), *map(str, TEMPLATES)],
                               capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        pytest.skip("no unshare")
    if child.returncode != 0 and ("unshare" in child.stderr or "mount" in child.stderr):
        pytest.skip("no private mount: " + child.stderr.strip())
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("True Cannot write CSV file " + str(folder) + "/orvisk-report-"), child.stdout
    assert child.stdout.endswith("\n['.filler']\n")


def test_a_run_of_hours_is_refused_until_forced():
    """The sample as its own template: 34 searches of its whole lattice."""
    with pytest.raises(ValueError, match=r"^matching 34 objects against 1 template \(the largest, sample.grd, "
                                         r"256 x 256 samples\) would take about \d+ s on one processor here, more "
                                         r"than the 120 s allowed; force=True matches all the same$"):
        orvisk.analyse(SAMPLE / "sample.grd", templates=[SAMPLE / "sample.grd"])


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_search_at_once(threads):
    """SIGINT in the middle of one search of many seconds ends the run with KeyboardInterrupt."""
    code = child_code(f"""
        def progress(obj, objects, template, templates):
            if (obj, template) == (1, 1):  # the first search begins
                print("matching", flush=True)
        try:
            orvisk.analyse(sys.argv[1], templates=[sys.argv[1]], force=True, threads={threads}, progress=progress)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """)
    child = subprocess.Popen([sys.executable, "-c", code, str(SAMPLE / "sample.grd")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "matching\n"
        time.sleep(1.0)  # well inside the first search
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=30)
        waited = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    assert out == "interrupted\n", err
    assert waited < 2.0, waited  # a whole search would take over 20 s


FORK_CODE = """
    import os, threading, time
    sample = sys.argv[1]
    done = threading.Event()

    def keep_reading():
        while not done.is_set():
            orvisk.read(sample)

    reader = threading.Thread(target=keep_reading)
    reader.start()
    hung = 0
    for _ in range(8):
        time.sleep(0.02)
        pid = os.fork()
        if pid == 0:
            orvisk.read(sample)
            os._exit(0)
        deadline = time.monotonic() + 3
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                hung += 1
                break
            time.sleep(0.01)
    done.set()
    reader.join()
    print("children hung:", hung)
    """


def test_forking_while_another_thread_reads_does_not_hang_the_child():
    child = run_child(FORK_CODE, SAMPLE / "sample.grd", timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "children hung: 0\n"
