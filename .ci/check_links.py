#!/usr/bin/env python3
"""Checks the relative links of Markdown pages.

Usage: check_links.py PATH...   (files, or folders whose *.md files are read)

Every link [text](target) outside code must name a file or folder that exists,
relative to the page, and a #anchor must name a heading of the Markdown page it
points into, made into an anchor the way GitHub does it. Links with a scheme
(https:, mailto:) are not followed. Prints one line per broken link and exits
with 1 when there is any.
"""
import functools
import os
import re
import sys

FENCE = re.compile(r"^\s*(```|~~~)")
INLINE_CODE = re.compile(r"(`+).*?\1", re.S)
# [text](target) and ![alt](target); the target ends at white space or ")".
INLINE_LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_LINK = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(path):
    """Yields (line number, line) for the lines outside fenced code blocks."""
    in_fence = None
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page, 1):
            fence = FENCE.match(line)
            if fence:
                if in_fence is None:
                    in_fence = fence.group(1)
                elif fence.group(1) == in_fence:
                    in_fence = None
                continue
            if in_fence is None:
                yield number, line.rstrip("\n")


def slug(heading):
    """GitHub's anchor for a heading: lower case, code marks and punctuation
    dropped, spaces made hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link keeps its text
    text = text.replace("`", "").lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


@functools.lru_cache(maxsize=None)
def anchors(path):
    found = set()
    for _, line in prose_lines(path):
        heading = HEADING.match(line)
        if heading:
            base = slug(heading.group(2))
            name, n = base, 0
            while name in found:  # a repeated heading gets -1, -2, ...
                n += 1
                name = "%s-%d" % (base, n)
            found.add(name)
    return found


def paragraphs(path):
    """Yields (first line number, text) for each run of prose lines, so that a
    link wrapped over two lines is found whole."""
    start, lines, previous = None, [], None
    for number, line in prose_lines(path):
        if lines and (not line.strip() or number != previous + 1):
            yield start, "\n".join(lines)
            lines = []
        if line.strip():
            if not lines:
                start = number
            lines.append(line)
        previous = number
    if lines:
        yield start, "\n".join(lines)


def blank_code(match):
    """Inline code as spaces, its line breaks kept, so offsets still count lines."""
    return re.sub(r"[^\n]", " ", match.group(0))


def links(path):
    for start, text in paragraphs(path):
        for offset, line in enumerate(text.split("\n")):
            reference = REFERENCE_LINK.match(line)
            if reference:
                yield start + offset, reference.group(1)
        prose = INLINE_CODE.sub(blank_code, text)
        for link in INLINE_LINK.finditer(prose):
            yield start + prose.count("\n", 0, link.start()), link.group(1)


def broken(page, target):
    """Returns why target, a link on page, does not resolve, or None."""
    if not target or SCHEME.match(target):
        return None
    file_part, _, anchor = target.partition("#")
    resolved = os.path.normpath(os.path.join(os.path.dirname(page), file_part)) if file_part else page
    if not os.path.exists(resolved):
        return "no such file: %s" % resolved
    if anchor:
        if not resolved.endswith(".md") or not os.path.isfile(resolved):
            return "an anchor into a file that is not a Markdown page: %s" % resolved
        if anchor not in anchors(resolved):
            return "no heading for #%s in %s" % (anchor, resolved)
    return None


def pages(arguments):
    for argument in arguments:
        if os.path.isdir(argument):
            for folder, _, names in sorted(os.walk(argument)):
                for name in sorted(names):
                    if name.endswith(".md"):
                        yield os.path.join(folder, name)
        else:
            yield argument


def main(arguments):
    if not arguments:
        sys.stderr.write(__doc__)
        return 2
    failures = checked = 0
    for page in pages(arguments):
        if not os.path.isfile(page):
            print("%s: no such page" % page)
            failures += 1
            continue
        for number, target in links(page):
            checked += 1
            reason = broken(page, target)
            if reason:
                print("%s:%d: (%s) %s" % (page, number, target, reason))
                failures += 1
    print("links: %d checked, %d broken" % (checked, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
