#!/usr/bin/python3
"""Stands in for the outside commands that register the service.

Installed by tests as links named systemctl, reg, taskkill, launchctl, id and
hostname in a folder put first on PATH; the name it is called by says which
tool it plays. Every call is logged as one JSON array (tool name, then the
arguments) per line to $FAKE_TOOLS_STATE/log.

Knobs (environment):
  FAKE_TOOLS_STATE  folder for the log and the tools' state (required)
  FAKE_TOOLS_FAIL   comma-separated "tool:first-argument" pairs that fail
                    with exit code 1, e.g. "systemctl:daemon-reload,reg:add"
                    (for systemctl the argument after --user is meant)
  FAKE_UID          what `id -u` prints (default 501)
  FAKE_HOSTNAME     what `hostname` prints, exactly (default "fakehost\\n")

systemctl --user behaves like systemd for what the service support uses:
"enable --now" starts the unit's ExecStart in a session of its own with the
unit's Environment= assignments and output appended to its
StandardOutput=append: file; "stop" and "disable --now" end it (SIGTERM,
then SIGKILL); "is-enabled" answers from a marker. The unit is read from
$VELBROOK_SERVICE_DIR, else ~/.config/systemd/user. launchctl "bootstrap"
loads a property list (ProgramArguments, EnvironmentVariables,
StandardOutPath) likewise, "bootout" ends it, "print" answers whether it is
loaded.
"""
import json
import os
import plistlib
import signal
import subprocess
import sys
import time

STATE = os.environ["FAKE_TOOLS_STATE"]
TOOL = os.path.basename(sys.argv[0])
ARGS = sys.argv[1:]


def log():
    with open(os.path.join(STATE, "log"), "a") as f:
        f.write(json.dumps([TOOL] + ARGS) + "\n")


def failing(first):
    wanted = [p for p in os.environ.get("FAKE_TOOLS_FAIL", "").split(",") if p]
    return f"{TOOL}:{first}" in wanted


def state(name):
    return os.path.join(STATE, name)


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def end(pid_file):
    try:
        pid = int(open(pid_file).read())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(500):
            if gone(pid):
                break
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.unlink(pid_file)


def launch(argv, env, out_path, pid_file):
    full = dict(os.environ)
    full.update(env)
    out = open(out_path, "ab") if out_path else subprocess.DEVNULL
    p = subprocess.Popen(argv, env=full, stdin=subprocess.DEVNULL, stdout=out,
                         stderr=out, start_new_session=True, close_fds=True)
    with open(pid_file, "w") as f:
        f.write(str(p.pid))


def unit_words(text):
    """Splits a unit value into words: blanks separate, double quotes group
    with backslash escapes."""
    words, i, n = [], 0, len(text)
    while True:
        while i < n and text[i].isspace():
            i += 1
        if i >= n:
            return words
        word = ""
        if text[i] == '"':
            i += 1
            while i < n and text[i] != '"':
                if text[i] == "\\" and i + 1 < n:
                    i += 1
                word += text[i]
                i += 1
            i += 1
        else:
            while i < n and not text[i].isspace():
                word += text[i]
                i += 1
        words.append(word)


def read_unit(name):
    folder = os.environ.get("VELBROOK_SERVICE_DIR") or os.path.expanduser("~/.config/systemd/user")
    exec_start, env, out = None, {}, None
    with open(os.path.join(folder, name + ".service"), encoding="utf-8") as f:
        for line in f.read().split("\n"):
            key, _, value = line.partition("=")
            if key == "ExecStart":
                exec_start = [w.replace("%%", "%").replace("$$", "$") for w in unit_words(value)]
            elif key == "Environment":
                for w in unit_words(value):
                    k, _, v = w.replace("%%", "%").partition("=")
                    env[k] = v
            elif key == "StandardOutput" and value.startswith("append:"):
                out = value[len("append:"):].replace("%%", "%")
    return exec_start, env, out


def systemctl():
    if ARGS[:1] != ["--user"]:
        print("only --user here", file=sys.stderr)
        return 1
    rest = ARGS[1:]
    if failing(rest[0]):
        print(f"fake systemctl: {rest[0]} failed", file=sys.stderr)
        return 1
    if rest == ["daemon-reload"]:
        return 0
    name = rest[-1]
    if rest[0] == "is-enabled":
        on = os.path.exists(state(name + ".enabled"))
        print("enabled" if on else "disabled")
        return 0 if on else 1
    if rest[0] == "stop":
        end(state(name + ".pid"))
        return 0
    if rest[:2] == ["enable", "--now"]:
        exec_start, env, out = read_unit(name)
        open(state(name + ".enabled"), "w").close()
        end(state(name + ".pid"))
        launch(exec_start, env, out, state(name + ".pid"))
        return 0
    if rest[:2] == ["disable", "--now"]:
        if os.path.exists(state(name + ".enabled")):
            os.unlink(state(name + ".enabled"))
        end(state(name + ".pid"))
        return 0
    print(f"fake systemctl: unknown {rest}", file=sys.stderr)
    return 1


def launchctl():
    if failing(ARGS[0]):
        print(f"fake launchctl: {ARGS[0]} failed", file=sys.stderr)
        return 1
    if ARGS[0] == "print":
        return 0 if os.path.exists(state("launchd-" + ARGS[1].replace("/", "_"))) else 113
    if ARGS[0] == "enable":
        return 0
    if ARGS[0] == "bootout":
        marker = state("launchd-" + ARGS[1].replace("/", "_"))
        if os.path.exists(marker):
            os.unlink(marker)
        end(marker + ".pid")
        return 0
    if ARGS[0] == "bootstrap":
        with open(ARGS[2], "rb") as f:
            plist = plistlib.load(f)
        target = ARGS[1] + "/" + plist["Label"]
        marker = state("launchd-" + target.replace("/", "_"))
        open(marker, "w").close()
        launch(plist["ProgramArguments"], plist.get("EnvironmentVariables", {}),
               plist.get("StandardOutPath"), marker + ".pid")
        return 0
    return 1


def reg():
    if failing(ARGS[0]):
        print(f"ERROR: fake reg {ARGS[0]} failed", file=sys.stderr)
        return 1
    name = ARGS[ARGS.index("/v") + 1]
    value = state("reg-" + name)
    if ARGS[0] == "add":
        with open(value, "w") as f:
            f.write(ARGS[ARGS.index("/d") + 1])
        return 0
    if ARGS[0] == "query":
        return 0 if os.path.exists(value) else 1
    if ARGS[0] == "delete":
        if os.path.exists(value):
            os.unlink(value)
            return 0
        return 1
    return 1


def main():
    log()
    if TOOL == "systemctl":
        return systemctl()
    if TOOL == "launchctl":
        return launchctl()
    if TOOL == "reg":
        return reg()
    if TOOL == "taskkill":
        return 0
    if TOOL == "id":
        if failing(ARGS[0] if ARGS else ""):
            return 1
        print(os.environ.get("FAKE_UID", "501"))
        return 0
    if TOOL == "hostname":
        sys.stdout.buffer.write(os.environb.get(b"FAKE_HOSTNAME", b"fakehost\n"))
        return 0
    print(f"fake tools: unknown tool {TOOL}", file=sys.stderr)
    return 1


sys.exit(main())
