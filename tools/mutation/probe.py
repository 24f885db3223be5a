#!/usr/bin/env python3
"""How many one-token changes of the sources their unit suite catches.

Reads the sources with a small C++ lexer and lists every site of a one-token
mutation on a code line (comments, preprocessor lines and the contents of
string and character literals are never changed):

- relational: < and <=, > and >=, == and != (the angle brackets of a template
  are told apart and left alone);
- arithmetic: binary + and -, binary * and /, += and -=, *= and /=, ++ and --
  (a binary operator is one written with a space on both sides, as the
  sources' format writes them; T* p, *p, T&& and -1 are not binary);
- logical: && and ||;
- negation: a ! dropped, a unary - dropped (return -x becomes return x);
- constant: an integer literal n becomes n + 1, 0 or 1, a floating literal v
  becomes v + 1, 0 or 1 (its base and suffix kept), true and false swap;
- call: std::min and std::max swap;
- control: break and continue swap.

String literals are left out: their contents are messages and header names,
where a changed word is a changed text, not a changed decision.

From a seeded random generator it takes a sample of the sites (each site
once, one of its changes) and, for each in the order of the files, writes the
change into the source, builds the targets in the build directory (the
build's own dependencies keep it incremental: the object files that include
the source and the link), runs the test commands with a timeout, and writes
the source back from its copy in memory, on every path out (a run killed
where no finally runs leaves the copy in BUILD/mutation-probe/journal.json,
and the next run puts the source back before it reads it). A change that
does not build is left out of the figure; a test that fails, crashes or does
not end within the timeout (a hang) catches the change. Where every object
file the build remade equals the original's without its debug sections, the
change "builds to the same code": it changes nothing the compiler sees.

One line per change, then a summary: built, caught, survived, caught of
built, and each survivor with its line before and after. --json writes the
same as a file. Exit status 0 when the run completes (whatever the figure), 2
when the original does not build or its tests fail, 3 when a source could not
be written back, 130 when stopped by a signal (the sources written back).

    python3 tools/mutation/probe.py --seed 1 --count 30
    python3 tools/mutation/probe.py --seed 1 --count 30 --dry-run
    python3 tools/mutation/probe.py engine/*.cpp engine/*.h --target engine_test \\
        --test '{build}/engine/engine_test --gtest_brief=1' --seed 7 --count 40
"""

import argparse
import base64
import bisect
import dataclasses
import fnmatch
import glob
import hashlib
import json
import os
import random
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# The defaults, in one place: the engine's and the FFmpeg binding's sources
# without their tests, their unit suites' targets and binaries.
DEFAULT_SOURCES = ["engine/*.cpp", "engine/*.h", "bindings/ffmpeg/*.cpp", "bindings/ffmpeg/*.h"]
DEFAULT_EXCLUDE = ["*_test.cpp", "*_test.h"]
DEFAULT_BUILD_DIR = "build"
DEFAULT_TARGETS = ["engine_test", "validators_test", "open_url_test", "cached_avio_test"]
DEFAULT_TESTS = ["{build}/engine/engine_test --gtest_brief=1",
                 "{build}/engine/validators_test --gtest_brief=1",
                 "{build}/engine/open_url_test --gtest_brief=1",
                 "{build}/bindings/ffmpeg/cached_avio_test --gtest_brief=1"]
# The machine is shared with other builds.
DEFAULT_JOBS = 8
# A test run ten times longer than the original's is one that would not end;
# the floor keeps a sub-second suite from counting a loaded machine as a hang.
HANG_FACTOR = 10
HANG_FLOOR_SECONDS = 20.0
# A build of one source and the link takes seconds; a header of every source
# a few minutes at most.
BUILD_TIMEOUT_SECONDS = 900.0

# ---------------------------------------------------------------------------
# The lexer: enough of C++ to find the tokens of code lines.

PUNCTUATORS = sorted(
    """>>= <<= ... ->* :: -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= .* ##
    { } [ ] ( ) ; : ? . , + - * / % ^ & | ~ ! = < > #""".split(),
    key=len, reverse=True)
STRING_PREFIXES = {"u8", "u", "U", "L"}
KEYWORDS_BEFORE_OPERAND = {"return", "case", "throw", "co_return", "sizeof", "else", "do"}


@dataclasses.dataclass
class Token:
    kind: str  # "ident", "number", "punct", "string", "char"
    text: str
    start: int
    end: int


def lex(text):
    """The tokens of a C++ source, without comments and preprocessor lines."""
    tokens = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "\\" and text.startswith("\\\n", i):
            i += 2
            continue
        if text.startswith("//", i):
            i = _line_end(text, i)
            continue
        if text.startswith("/*", i):
            close = text.find("*/", i + 2)
            i = n if close < 0 else close + 2
            continue
        if c == "#" and at_line_start:
            i = _line_end(text, i)
            continue
        at_line_start = False
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            j = i + 1
            while j < n:
                if text[j] in "eEpP" and j + 1 < n and text[j + 1] in "+-":
                    j += 2
                elif text[j].isalnum() or text[j] in "_.":
                    j += 1
                elif text[j] == "'" and j + 1 < n and (text[j + 1].isalnum() or text[j + 1] == "_"):
                    j += 2
                else:
                    break
            tokens.append(Token("number", text[i:j], i, j))
            i = j
            continue
        if c.isalpha() or c == "_":
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            word = text[i:j]
            if j < n and text[j] == '"' and (word in STRING_PREFIXES or word == "R"
                                             or (word[-1] == "R" and word[:-1] in STRING_PREFIXES)):
                end = _string_end(text, j, raw=word.endswith("R"))
                tokens.append(Token("string", text[i:end], i, end))
                i = end
                continue
            if j < n and text[j] == "'" and word in STRING_PREFIXES:
                end = _quoted_end(text, j, "'")
                tokens.append(Token("char", text[i:end], i, end))
                i = end
                continue
            tokens.append(Token("ident", word, i, j))
            i = j
            continue
        if c == '"':
            end = _string_end(text, i, raw=False)
            tokens.append(Token("string", text[i:end], i, end))
            i = end
            continue
        if c == "'":
            end = _quoted_end(text, i, "'")
            tokens.append(Token("char", text[i:end], i, end))
            i = end
            continue
        for p in PUNCTUATORS:
            if text.startswith(p, i):
                tokens.append(Token("punct", p, i, i + len(p)))
                i += len(p)
                break
        else:
            i += 1  # a character C++ has no use for outside a literal
    return tokens


def _line_end(text, i):
    """The position of the end of the line at i, past escaped line ends."""
    while True:
        j = text.find("\n", i)
        if j < 0:
            return len(text)
        if j > 0 and text[j - 1] == "\\":
            i = j + 1
            continue
        return j


def _quoted_end(text, i, quote):
    j = i + 1
    while j < len(text) and text[j] != quote and text[j] != "\n":
        j += 2 if text[j] == "\\" else 1
    return min(j + 1, len(text))


def _string_end(text, i, raw):
    if not raw:
        return _quoted_end(text, i, '"')
    open_paren = text.find("(", i)
    delimiter = text[i + 1:open_paren]
    close = text.find(")" + delimiter + '"', open_paren)
    return len(text) if close < 0 else close + len(delimiter) + 2


# ---------------------------------------------------------------------------
# The sites of one-token mutations.

@dataclasses.dataclass
class Site:
    path: str  # as given, relative to the root where it lies below it
    line: int
    column: int
    start: int
    end: int
    old: str
    changes: list  # of (new text, class)


# The tokens that cannot stand inside a template's argument list: a < that
# meets one of them before its > is a comparison.
NOT_IN_TEMPLATE_ARGUMENTS = {";", "{", "}", "&&", "||", "?", "==", "!=", "<=", ">=", "=",
                             "+=", "-=", "*=", "/=", "return", "!"}


def template_brackets(tokens):
    """The indices of the < and > (or >>) tokens that bracket template arguments."""
    brackets = set()
    for i, token in enumerate(tokens):
        if token.text != "<" or i == 0:
            continue
        before = tokens[i - 1]
        if before.text == "template":
            brackets.add(i)
        if before.kind != "ident" or before.text in KEYWORDS_BEFORE_OPERAND:
            continue
        depth, parens, j = 1, 0, i + 1
        inner = []
        while j < len(tokens) and depth > 0:
            text = tokens[j].text
            if text in NOT_IN_TEMPLATE_ARGUMENTS:
                break
            if text == "<":
                depth += 1
                inner.append(j)
            elif text in (">", ">>"):
                depth -= 1 if text == ">" else 2
                inner.append(j)
            elif text in ("(", "["):
                parens += 1
            elif text in (")", "]"):
                parens -= 1
                if parens < 0:
                    break
            j += 1
        if depth <= 0:
            brackets.add(i)
            brackets.update(inner)
    return brackets


def is_operand_end(token):
    """Whether a token can end an operand, so that an operator after it is binary."""
    if token.kind in ("number", "string", "char"):
        return True
    if token.kind == "ident":
        return token.text not in KEYWORDS_BEFORE_OPERAND
    return token.text in (")", "]")


def joins_strings(tokens, i):
    """Whether the + at i joins strings, so that its - would not build: a string
    literal stands beside it, or std::string(...) or std::to_string(...) before it."""
    if tokens[i - 1].kind == "string" or (i + 1 < len(tokens) and tokens[i + 1].kind == "string"):
        return True
    if tokens[i - 1].text != ")":
        return False
    depth, j = 0, i - 1
    while j >= 0:
        depth += {")": 1, "(": -1}.get(tokens[j].text, 0)
        if depth == 0:
            break
        j -= 1
    return j > 0 and tokens[j - 1].text in ("string", "to_string")


def integer_changes(text):
    digits = text.replace("'", "")
    match = re.fullmatch(r"(0[xX][0-9a-fA-F]+|0[bB][01]+|0[0-7]*|[1-9][0-9]*)([uUlL]*)", digits)
    if not match:
        return None
    body, suffix = match.groups()
    if body[:2] in ("0x", "0X"):
        value, form = int(body, 16), (lambda v: body[:2] + format(v, "X"))
    elif body[:2] in ("0b", "0B"):
        value, form = int(body[2:], 2), (lambda v: body[:2] + format(v, "b"))
    else:
        value, form = int(body, 8 if len(body) > 1 and body[0] == "0" else 10), str
    news = []
    for v in (value + 1, 0, 1):
        new = (form(v) if v > 1 else str(v)) + suffix
        if v != value and new not in news:
            news.append(new)
    return news


def floating_changes(text):
    match = re.fullmatch(r"((?:[0-9]*\.[0-9]*|[0-9]+)(?:[eE][+-]?[0-9]+)?)([fFlL]?)",
                         text.replace("'", ""))
    if not match:
        return []
    body, suffix = match.groups()
    value = float(body)
    news = []
    for v in (value + 1, 0.0, 1.0):
        new = repr(v) + suffix
        if v != value and new not in news:
            news.append(new)
    return news


SWAPS = {
    "<=": ("<", "relational"), ">=": (">", "relational"),
    "==": ("!=", "relational"), "!=": ("==", "relational"),
    "+=": ("-=", "arithmetic"), "-=": ("+=", "arithmetic"),
    "*=": ("/=", "arithmetic"), "/=": ("*=", "arithmetic"),
    "++": ("--", "arithmetic"), "--": ("++", "arithmetic"),
    "true": ("false", "constant"), "false": ("true", "constant"),
    "break": ("continue", "control"), "continue": ("break", "control"),
}
BINARY_SWAPS = {
    "+": ("-", "arithmetic"), "-": ("+", "arithmetic"),
    "*": ("/", "arithmetic"), "/": ("*", "arithmetic"),
    "&&": ("||", "logical"), "||": ("&&", "logical"),
}


def find_sites(path, text):
    tokens = lex(text)
    brackets = template_brackets(tokens)
    line_starts = [0] + [m.end() for m in re.finditer("\n", text)]
    sites = []

    def spaced(token):
        return (token.start > 0 and text[token.start - 1] in " \t\n"
                and token.end < len(text) and text[token.end] in " \t\n")

    for i, token in enumerate(tokens):
        before = tokens[i - 1] if i > 0 else None
        after = tokens[i + 1] if i + 1 < len(tokens) else None
        if token.kind in ("string", "char"):
            continue
        if before is not None and before.text == "operator":
            continue  # the name of an operator, not its use
        changes = []
        t = token.text
        if token.kind == "number":
            news = integer_changes(t)
            kind = "constant"
            if news is None:
                news = floating_changes(t)
            changes = [(new, kind) for new in news]
        elif t in ("<", ">") and token.kind == "punct":
            if i not in brackets:
                changes = [(t + "=", "relational")]
        elif t in SWAPS:
            changes = [SWAPS[t]]
        elif t in BINARY_SWAPS and token.kind == "punct":
            if (spaced(token) and before is not None and is_operand_end(before)
                    and not (t == "+" and joins_strings(tokens, i))):
                changes = [BINARY_SWAPS[t]]
            elif (t == "-" and before is not None and not is_operand_end(before)
                  and after is not None and after.start == token.end):
                changes = [("", "negation")]
        elif t == "!" and token.kind == "punct":
            changes = [("", "negation")]
        elif t in ("min", "max") and i >= 2 and before.text == "::" and tokens[i - 2].text == "std":
            changes = [("max" if t == "min" else "min", "call")]
        if not changes:
            continue
        line = bisect.bisect_right(line_starts, token.start)
        column = token.start - line_starts[line - 1] + 1
        sites.append(Site(path, line, column, token.start, token.end, t, changes))
    return sites


# ---------------------------------------------------------------------------
# Building, testing and the sources' safety.

def display(path):
    try:
        return str(Path(path).resolve().relative_to(ROOT))
    except ValueError:
        return str(path)


class Journal:
    """A copy of the source being changed, kept in the build directory, so that a
    run killed part way (where no finally runs) is put right by the next one."""

    def __init__(self, build_dir):
        self.path = Path(build_dir) / "mutation-probe" / "journal.json"

    def recover(self):
        if not self.path.exists():
            return
        entry = json.loads(self.path.read_text())
        source = Path(entry["path"])
        original = base64.b64decode(entry["original"])
        if source.read_bytes() != original:
            source.write_bytes(original)
            print(f"restored {display(source)}, left changed by an interrupted run")
        self.path.unlink()

    def hold(self, source, original):
        self.path.parent.mkdir(parents=True, exist_ok=True)
        self.path.write_text(json.dumps({"path": str(Path(source).resolve()),
                                         "original": base64.b64encode(original).decode()}))

    def release(self):
        if self.path.exists():
            self.path.unlink()


def build(build_dir, targets, jobs):
    command = ["cmake", "--build", str(build_dir), "-j", str(jobs), "--target", *targets]
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, errors="replace", timeout=BUILD_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        return False, f"no end within {BUILD_TIMEOUT_SECONDS:.0f} s"
    if result.returncode == 0:
        return True, ""
    lines = result.stdout.strip().splitlines() or [""]
    errors = [line for line in lines if "error:" in line]
    return False, (errors or lines[-1:])[0].strip()


def run_tests(commands, build_dir, timeout):
    """Runs each command; returns (caught, detail)."""
    for command in commands:
        argv = shlex.split(command.replace("{build}", str(build_dir)))
        process = subprocess.Popen(argv, cwd=ROOT, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        try:
            output, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            return True, f"hang: no end within {timeout:.0f} s"
        except BaseException:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise
        if process.returncode == 0:
            continue
        if process.returncode < 0:
            return True, f"crash: {signal.Signals(-process.returncode).name}"
        failed = []
        for line in output.decode(errors="replace").splitlines():
            match = re.match(r"\[  FAILED  \] (\S+\.\S+)", line)
            if match and match.group(1) not in failed:
                failed.append(match.group(1))
        if failed:
            more = f" and {len(failed) - 1} more" if len(failed) > 1 else ""
            return True, f"failed: {failed[0]}{more}"
        return True, f"failed: exit {process.returncode}"
    return False, ""


class Objects:
    """The build directory's object files: which ones a build remade, and
    whether they equal the original's without their debug sections."""

    def __init__(self, build_dir):
        self.build_dir = Path(build_dir)
        self.times = self._times()
        self.original = {path: self._code(path) for path in self.times}

    def _times(self):
        return {str(p): p.stat().st_mtime_ns for p in self.build_dir.rglob("*.o")}

    @staticmethod
    def _code(path):
        with tempfile.NamedTemporaryFile(suffix=".o") as stripped:
            result = subprocess.run(["objcopy", "--strip-debug", path, stripped.name],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if result.returncode != 0:
                return None
            return hashlib.sha256(Path(stripped.name).read_bytes()).hexdigest()

    def same_code(self):
        """Whether every object remade since the last call equals the original's."""
        times = self._times()
        remade = [p for p, t in times.items() if self.times.get(p) != t]
        self.times = times
        same = True
        for path in remade:
            code = self._code(path)
            if code is None or code != self.original.get(path):
                same = False
        return same


def git_clean(path):
    result = subprocess.run(["git", "-C", str(ROOT), "diff", "--quiet", "--", str(path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return result.returncode == 0


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt(signal.Signals(signum).name)


# ---------------------------------------------------------------------------
# The run.

def source_files(arguments):
    if arguments:
        return [str(Path(p)) for p in arguments]
    files = []
    for pattern in DEFAULT_SOURCES:
        for path in sorted(glob.glob(str(ROOT / pattern))):
            if not any(fnmatch.fnmatch(os.path.basename(path), e) for e in DEFAULT_EXCLUDE):
                files.append(path)
    return files


def describe(site, new):
    return f"'{site.old}' -> '{new}'" if new else f"'{site.old}' dropped"


def line_of(text, site, new=None):
    start = text.rfind("\n", 0, site.start) + 1
    end = text.find("\n", site.end)
    end = len(text) if end < 0 else end
    line = text[start:end]
    if new is not None:
        line = line[:site.start - start] + new + line[site.end - start:]
    return line.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("sources", nargs="*",
                        help="the files to change (default: " + " ".join(DEFAULT_SOURCES)
                        + " without " + " ".join(DEFAULT_EXCLUDE) + ")")
    parser.add_argument("--build-dir",
                        help="a configured build directory (default: " + DEFAULT_BUILD_DIR
                        + " below the repository's root)")
    parser.add_argument("--target", action="append",
                        help="a CMake target to build after each change, repeatable "
                        "(default: " + " ".join(DEFAULT_TARGETS) + ")")
    parser.add_argument("--test", action="append",
                        help="a test command, {build} for the build directory, repeatable "
                        "(default: " + "; ".join(DEFAULT_TESTS) + ")")
    parser.add_argument("--count", type=int, default=30, help="changes to try (default: 30)")
    parser.add_argument("--seed", type=int, help="the sample's seed (default: a random one, printed)")
    parser.add_argument("--jobs", type=int, default=DEFAULT_JOBS, help="build jobs (default: 8)")
    parser.add_argument("--test-timeout", type=float,
                        help="seconds before a test run counts as a hang (default: ten times "
                        "the original's run, at least 20)")
    parser.add_argument("--only", metavar="TEXT", help="try only the sampled changes whose FILE:LINE contains TEXT")
    parser.add_argument("--dry-run", action="store_true", help="print the sample, change nothing")
    parser.add_argument("--json", help="write the results to this file")
    args = parser.parse_args()
    targets = args.target or DEFAULT_TARGETS
    tests = args.test or DEFAULT_TESTS
    build_dir = Path(args.build_dir).resolve() if args.build_dir else ROOT / DEFAULT_BUILD_DIR
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)

    # A run killed part way left its change in a source: put it back before
    # the sources are read.
    journal = Journal(build_dir)
    journal.recover()
    files = source_files(args.sources)
    if not files:
        sys.exit("no source files")
    originals = {path: Path(path).read_bytes() for path in files}
    sites = []
    for path in files:
        sites.extend(find_sites(path, originals[path].decode()))
    rng = random.Random(seed)
    sample = rng.sample(sites, min(args.count, len(sites)))
    chosen = [(site, *rng.choice(site.changes)) for site in sample]
    order = {path: i for i, path in enumerate(files)}
    chosen.sort(key=lambda c: (order[c[0].path], c[0].start))
    if args.only:
        chosen = [c for c in chosen if args.only in f"{display(c[0].path)}:{c[0].line}"]
    print(f"seed {seed}: {len(chosen)} of {len(sites)} sites in {len(files)} files")

    if args.dry_run:
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a pager or head may close the output
        for site, new, kind in chosen:
            text = originals[site.path].decode()
            print(f"{display(site.path)}:{site.line}:{site.column}  {kind}  {describe(site, new)}"
                  f"  | {line_of(text, site, new)}")
        return 0

    signal.signal(signal.SIGTERM, _raise_interrupt)
    signal.signal(signal.SIGHUP, _raise_interrupt)
    clean = {path: git_clean(path) for path in files}

    ok, error = build(build_dir, targets, args.jobs)
    if not ok:
        print(f"the original does not build: {error}")
        return 2
    started = time.monotonic()
    caught, detail = run_tests(tests, build_dir, timeout=BUILD_TIMEOUT_SECONDS)
    baseline = time.monotonic() - started
    if caught:
        print(f"the original's tests fail ({detail}): nothing to measure")
        return 2
    timeout = args.test_timeout or max(HANG_FLOOR_SECONDS, HANG_FACTOR * baseline)
    print(f"the original builds and passes its tests in {baseline:.1f} s; "
          f"a run past {timeout:.0f} s is a hang")
    objects = Objects(build_dir)

    results = []
    exit_status = 0
    try:
        for number, (site, new, kind) in enumerate(chosen, 1):
            path = site.path
            original = originals[path]
            text = original.decode()
            mutant = text[:site.start] + new + text[site.end:]
            started = time.monotonic()
            journal.hold(path, original)
            try:
                Path(path).write_bytes(mutant.encode())
                built, error = build(build_dir, targets, args.jobs)
                same = objects.same_code() if built else False
                if built:
                    killed, detail = run_tests(tests, build_dir, timeout)
                    outcome = "caught" if killed else "survived"
                else:
                    outcome, detail = "does not build", error
            finally:
                Path(path).write_bytes(original)
                journal.release()
            seconds = time.monotonic() - started
            if outcome == "survived" and same:
                detail = "builds to the same code"
            result = {
                "file": display(path), "line": site.line, "column": site.column,
                "class": kind, "old": site.old, "new": new, "outcome": outcome,
                "detail": detail, "same_code": same, "seconds": round(seconds, 1),
                "before": line_of(text, site), "after": line_of(text, site, new),
            }
            results.append(result)
            note = f" ({detail})" if detail and outcome != "does not build" else ""
            print(f"[{number:2}/{len(chosen)}] {result['file']}:{site.line}:{site.column}  "
                  f"{kind}  {describe(site, new)}: {outcome}{note}  {seconds:.1f} s", flush=True)
    except KeyboardInterrupt as interrupt:
        print(f"stopped ({interrupt or 'interrupt'}) after {len(results)} changes")
        exit_status = 130
    finally:
        for path, original in originals.items():
            if Path(path).read_bytes() != original:
                Path(path).write_bytes(original)
        unrestored = [display(p) for p, original in originals.items()
                      if Path(p).read_bytes() != original or (clean[p] and not git_clean(p))]
        # The build directory holds the last change's objects: build the sources again.
        build(build_dir, targets, args.jobs)

    summarize(results, seed, len(sites), len(files), timeout)
    if args.json:
        Path(args.json).write_text(json.dumps({
            "seed": seed, "sites": len(sites), "files": [display(p) for p in files],
            "targets": targets, "tests": tests, "test_timeout": round(timeout, 1),
            "results": results, "summary": counts(results)}, indent=2) + "\n")
    if unrestored:
        print("NOT RESTORED: " + ", ".join(unrestored))
        return 3
    print("every source is back as it was (git diff --quiet)")
    return exit_status


def counts(results):
    built = [r for r in results if r["outcome"] != "does not build"]
    caught = [r for r in built if r["outcome"] == "caught"]
    survived = [r for r in built if r["outcome"] == "survived"]
    return {
        "tried": len(results), "does_not_build": len(results) - len(built),
        "built": len(built), "caught": len(caught), "survived": len(survived),
        "caught_by_hang": sum(r["detail"].startswith("hang") for r in caught),
        "caught_by_crash": sum(r["detail"].startswith("crash") for r in caught),
        "survived_same_code": sum(r["same_code"] for r in survived),
    }


def summarize(results, seed, site_count, file_count, timeout):
    c = counts(results)
    print()
    print(f"seed {seed}: {c['tried']} changes of {site_count} sites in {file_count} files")
    print(f"  does not build: {c['does_not_build']}")
    print(f"  built: {c['built']}")
    print(f"    caught: {c['caught']} (a hang, no end within {timeout:.0f} s: "
          f"{c['caught_by_hang']}; a crash: {c['caught_by_crash']})")
    print(f"    survived: {c['survived']} (building to the same code: {c['survived_same_code']})")
    if c["built"]:
        print(f"  caught of built: {c['caught']} / {c['built']} = "
              f"{100.0 * c['caught'] / c['built']:.0f} %")
    survivors = [r for r in results if r["outcome"] == "survived"]
    if survivors:
        print("\nsurvivors:")
    for r in survivors:
        change = f"'{r['old']}' -> '{r['new']}'" if r["new"] else f"'{r['old']}' dropped"
        same = ", builds to the same code" if r["same_code"] else ""
        print(f"  {r['file']}:{r['line']}  {r['class']}  {change}{same}")
        print(f"      - {r['before']}")
        print(f"      + {r['after']}")


if __name__ == "__main__":
    sys.exit(main())
