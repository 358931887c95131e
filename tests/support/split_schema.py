#!/usr/bin/env python3
"""Splits an application's schema script into a kelm repository the way a
person would: one file per object under <out>/schema, each statement kept as
upstream wrote it. Statements that create nothing (data, session settings,
upgrade bookkeeping) are left out; extensions go to config/preflight.sql.

    split_schema.py SCRIPT OUT
"""
import os
import re
import sys


def statements(text):
    """The script's statements, each without its final ';', comments kept."""
    out, start, i, n = [], 0, 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('--', i):
            j = text.find('\n', i)
            i = n if j < 0 else j + 1
        elif text.startswith('/*', i):
            depth, i = 1, i + 2
            while i < n and depth:
                if text.startswith('/*', i):
                    depth, i = depth + 1, i + 2
                elif text.startswith('*/', i):
                    depth, i = depth - 1, i + 2
                else:
                    i += 1
        elif c == "'":
            escapes = i > 0 and text[i - 1] in 'eE'
            i += 1
            while i < n:
                if escapes and text[i] == '\\':
                    i += 2
                elif text[i] == "'":
                    if i + 1 < n and text[i + 1] == "'":
                        i += 2
                    else:
                        i += 1
                        break
                else:
                    i += 1
        elif c == '"':
            j = text.find('"', i + 1)
            i = n if j < 0 else j + 1
        elif c == '$':
            m = re.match(r'\$([A-Za-z_][A-Za-z0-9_]*)?\$', text[i:])
            if m and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == '_')):
                j = text.find(m.group(0), i + len(m.group(0)))
                i = n if j < 0 else j + len(m.group(0))
            else:
                i += 1
        elif c == ';':
            out.append(text[start:i])
            start = i = i + 1
        else:
            i += 1
    if text[start:].strip():
        out.append(text[start:])
    return out


def code_of(statement):
    """The statement without leading comments and blank lines."""
    s = statement
    while True:
        s = s.lstrip()
        if s.startswith('--'):
            s = s[s.find('\n') + 1:] if '\n' in s else ''
        elif s.startswith('/*'):
            s = s[s.find('*/') + 2:]
        else:
            return s


NAME = r'((?:"[^"]+"|[A-Za-z_][A-Za-z0-9_$]*)(?:\.(?:"[^"]+"|[A-Za-z_][A-Za-z0-9_$]*))?)'


def split_name(written):
    """(schema, name) as the server reads a possibly qualified name."""
    parts = re.findall(r'"([^"]+)"|([A-Za-z_][A-Za-z0-9_$]*)', written)
    names = [q if q else u.lower() for q, u in parts]
    return ('public', names[0]) if len(names) == 1 else (names[0], names[1])


RULES = [
    (r'CREATE\s+(?:UNIQUE\s+)?INDEX\s+(?:CONCURRENTLY\s+)?(?:IF\s+NOT\s+EXISTS\s+)?ON\s+(?:ONLY\s+)?' + NAME, 'tables'),
    (r'CREATE\s+(?:UNIQUE\s+)?INDEX\s+(?:CONCURRENTLY\s+)?(?:IF\s+NOT\s+EXISTS\s+)?' + NAME, 'indexes'),
    (r'CREATE\s+(?:(?:GLOBAL|LOCAL)\s+)?(?:UNLOGGED\s+|TEMP\s+|TEMPORARY\s+)?TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?' + NAME, 'tables'),
    (r'CREATE\s+(?:OR\s+REPLACE\s+)?(?:RECURSIVE\s+)?VIEW\s+' + NAME, 'views'),
    (r'CREATE\s+MATERIALIZED\s+VIEW\s+(?:IF\s+NOT\s+EXISTS\s+)?' + NAME, 'materialized_views'),
    (r'CREATE\s+SEQUENCE\s+(?:IF\s+NOT\s+EXISTS\s+)?' + NAME, 'sequences'),
    (r'CREATE\s+(?:OR\s+REPLACE\s+)?FUNCTION\s+' + NAME, 'functions'),
    (r'CREATE\s+(?:OR\s+REPLACE\s+)?PROCEDURE\s+' + NAME, 'procedures'),
    (r'CREATE\s+TYPE\s+' + NAME, 'types'),
    (r'CREATE\s+DOMAIN\s+' + NAME, 'domains'),
    (r'CREATE\s+(?:OR\s+REPLACE\s+)?(?:CONSTRAINT\s+)?TRIGGER\s+\S+\s+.*?\sON\s+' + NAME, 'triggers'),
    (r'ALTER\s+TABLE\s+(?:IF\s+EXISTS\s+)?(?:ONLY\s+)?' + NAME + r'\s+ADD\s+(?:CONSTRAINT\s+\S+\s+)?FOREIGN\s+KEY',
     'foreign_keys'),
    (r'ALTER\s+TABLE\s+(?:IF\s+EXISTS\s+)?(?:ONLY\s+)?' + NAME, 'tables'),
    (r'ALTER\s+SEQUENCE\s+(?:IF\s+EXISTS\s+)?' + NAME, 'sequences'),
    (r'ALTER\s+(?:FUNCTION|PROCEDURE)\s+' + NAME, 'functions'),
    (r'COMMENT\s+ON\s+COLUMN\s+' + NAME + r'\.(?:"[^"]+"|[A-Za-z_][A-Za-z0-9_$]*)\s+IS', 'tables'),
    (r'COMMENT\s+ON\s+TABLE\s+' + NAME, 'tables'),
    (r'COMMENT\s+ON\s+INDEX\s+' + NAME, 'indexes'),
    (r'COMMENT\s+ON\s+VIEW\s+' + NAME, 'views'),
    (r'COMMENT\s+ON\s+SEQUENCE\s+' + NAME, 'sequences'),
    (r'COMMENT\s+ON\s+TYPE\s+' + NAME, 'types'),
    (r'COMMENT\s+ON\s+DOMAIN\s+' + NAME, 'domains'),
    (r'COMMENT\s+ON\s+FUNCTION\s+' + NAME, 'functions'),
    (r'(?:GRANT|REVOKE)\s+.*?\sON\s+(?:TABLE\s+)?' + NAME, 'tables'),
]

# Statements that create nothing a schema holds: data, session settings and
# an upgrade script's own checks.
SKIPPED = re.compile(r'(INSERT|UPDATE|DELETE|SELECT|SET|DO|DROP|BEGIN|COMMIT|START|ANALYZE|VACUUM)\b', re.I)


def main(script, out):
    with open(script, encoding='utf-8') as f:
        text = f.read()
    files = {}
    views = set()
    for statement in statements(text):
        code = code_of(statement)
        if not code.strip():
            continue
        if re.match(r'CREATE\s+EXTENSION', code, re.I):
            files.setdefault(os.path.join('config', 'preflight.sql'), []).append(statement.strip())
            continue
        if SKIPPED.match(code):
            continue
        m = re.match(r'CREATE\s+OPERATOR\s+(?:([A-Za-z_]\w*)\.)?([^\s(]+)\s*\(', code, re.I)
        if m:
            path = os.path.join('schema', (m.group(1) or 'public').lower(), 'operators', m.group(2) + '.sql')
            files.setdefault(path, []).append(statement.strip())
            continue
        for pattern, directory in RULES:
            m = re.match(pattern, code, re.I | re.S)
            if not m:
                continue
            written = m.group(1)
            schema, name = split_name(written)
            if directory == 'tables' and name in views:
                directory = 'views'
            if directory == 'views':
                views.add(name)
            path = os.path.join('schema', schema, directory, name + '.sql')
            files.setdefault(path, []).append(statement.strip())
            break
        else:
            sys.exit('split_schema.py: no file for statement:\n' + code[:200])
    for path, parts in files.items():
        full = os.path.join(out, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as f:
            f.write(';\n\n'.join(parts) + ';\n')


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
