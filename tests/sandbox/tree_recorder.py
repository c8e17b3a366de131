"""A sandbox service that proves a program left the node's files alone: it records the paths,
types, modes, sizes, modification times and contents under the roots it is given once before the
program starts and once after it ended (on SIGTERM), and leaves in $SANDBOX_RECORD
{"changed": [...], "files": N}: every path that appeared, went away or differs.

    sandbox.service("tree", [PY, "-I", str(SANDBOX / "tree_recorder.py"), "/etc", "/opt"],
                    wait_ready_file=True)
"""

import hashlib
import json
import os
import signal
import stat
import sys
import time


def snapshot(roots):
    files = {}
    for root in roots:
        if not os.path.lexists(root):
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                entry = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_size,
                         st.st_mtime_ns]
                if stat.S_ISREG(st.st_mode):
                    try:
                        with open(path, "rb") as f:
                            entry.append(hashlib.sha256(f.read()).hexdigest())
                    except OSError as e:
                        entry.append(f"unreadable: {e.errno}")
                elif stat.S_ISLNK(st.st_mode):
                    entry.append(os.readlink(path))
                files[path] = entry
            dirnames.sort()
    return files


def main():
    roots = sys.argv[1:]
    before = snapshot(roots)
    done = []

    def finish(*_):
        if done:
            return
        done.append(True)
        after = snapshot(roots)
        changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
        with open(os.environ["SANDBOX_RECORD"], "w") as f:
            json.dump({"changed": changed, "files": len(after)}, f)
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    with open(os.environ["SANDBOX_READY_FILE"], "w") as f:
        f.write("ready\n")
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
