#!/usr/bin/env python3
"""Checks that the source files compiled together in a unity build cannot
see each other's file-local names.

The library and the test programs are built a batch of files at a time (one
translation unit per batch), so the names a file keeps to itself (in an
anonymous namespace, or `static` at namespace scope) share one scope with the
other files of its batch. Two such names that are equal would at best fail
to compile, and at worst (overloads of one function name) quietly call the
other file's function. So every file-local name may be defined by one file
only, among the files of one target whose namespaces enclose one another.

Arguments: GROUP=PATTERN[,PATTERN...], where a pattern starting with "!"
excludes files. Prints each clash and exits 1 when there is one.
"""
import collections
import pathlib
import re
import sys


def strip(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    text = re.sub(r'R"(\w*)\((.*?)\)\1"', '""', text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\\n])*'", "''", text)
    text = re.sub(r'//[^\n]*', ' ', text)
    return re.sub(r'^[ \t]*#[^\n]*(\\\n[^\n]*)*', ' ', text, flags=re.M)


def declared_name(statement):
    """The name a declaration at namespace scope defines, with a flag that
    says whether equal declarations in two files are harmless."""
    s = re.sub(r'\s+', ' ', statement).strip()
    s = re.sub(r'^template ?<.*?> ?', '', s)
    if not s or re.match(r'(using namespace|static_assert|namespace \w+ ?=|extern\b)', s):
        return None
    if re.match(r'using [\w:]+ ?;', s):  # a using-declaration
        return None
    m = re.match(r'using (\w+) ?=', s)
    if m:  # an alias: the same alias twice is allowed
        return m.group(1), s
    m = re.match(r'(?:struct|class|enum(?: class)?|union) (\w+)', s)
    if m:
        return m.group(1), None
    if re.match(r'[A-Z][A-Z0-9_]*\(', s):  # a macro's use, e.g. a test
        return None
    m = re.match(r'[^(={;\[]*?(?:operator\W+|(\w+)) ?(?:\(|=|\{|;|\[)', s)
    if m and m.group(1):
        return m.group(1), None
    return None


def local_names(text):
    """(namespace path, name, harmless-if-equal text) of every file-local
    definition."""
    found = []
    stack = []  # ('ns', name) | ('anon',) | ('other',)
    statement = ''
    for c in text:
        if c in '{;':
            head = statement.strip()
            named = [k[1] for k in stack if k[0] == 'ns']
            in_anon = any(k[0] == 'anon' for k in stack)
            at_namespace_scope = all(k[0] != 'other' for k in stack)
            if c == '{' and re.fullmatch(r'(inline\s+)?namespace', head):
                stack.append(('anon',))
            elif c == '{' and re.fullmatch(r'(inline\s+)?namespace\s+[\w:]+', head):
                for part in head.split()[-1].split('::'):
                    stack.append(('ns', part))
                stack.append(('join', head.split()[-1].count('::')))
            elif c == '{' and re.fullmatch(r'extern\s+""', head):
                stack.append(('join', -1))
            else:
                if at_namespace_scope and (in_anon or re.match(r'static\b', head)):
                    d = declared_name(re.sub(r'^static\s+', '', head) + c)
                    if d:
                        found.append(('::'.join(named), d[0], d[1]))
                if c == '{':
                    stack.append(('other',))
            statement = ''
        elif c == '}':
            if stack:
                top = stack.pop()
                if top[0] == 'join':
                    for _ in range(top[1] + 1):
                        stack.pop()
            statement = ''
        else:
            statement += c
    return found


def encloses(a, b):
    return a == b or not a or b.startswith(a + '::') or a.startswith(b + '::') or not b


def main(args):
    status = 0
    for arg in args:
        group, _, rest = arg.partition('=')
        patterns = rest.split(',')
        take = {p for pat in patterns if not pat.startswith('!') for p in pathlib.Path('.').glob(pat)}
        drop = {p for pat in patterns if pat.startswith('!') for p in pathlib.Path('.').glob(pat[1:])}
        by_name = collections.defaultdict(list)
        for path in sorted(take - drop):
            for namespace, name, text in local_names(strip(path.read_text())):
                by_name[name].append((namespace, text, str(path)))
        for name, places in sorted(by_name.items()):
            for i, (ns_a, text_a, file_a) in enumerate(places):
                for ns_b, text_b, file_b in places[i + 1:]:
                    if file_a == file_b or not encloses(ns_a, ns_b):
                        continue
                    if text_a is not None and text_a == text_b:
                        continue
                    print(f"{group}: {file_a} and {file_b} both define a file-local `{name}`")
                    status = 1
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
