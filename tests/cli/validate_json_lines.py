#!/usr/bin/env python3
"""Checks files of quillon-cli --json lines against the schema.

Usage: validate_json_lines.py SCHEMA FILE...
Every line of every FILE must be a JSON object that the schema accepts. Exit status 0 when all
are, 1 with one line per fault otherwise.
"""
import json
import sys

from jsonschema import Draft202012Validator


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    whole = Draft202012Validator(schema)
    faults = 0
    lines = 0
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f.read().splitlines(), 1):
                lines += 1
                where = f"{path}:{number}"
                try:
                    event = json.loads(line)
                except ValueError as e:
                    print(f"{where}: not JSON ({e}): {line[:200]}")
                    faults += 1
                    continue
                if whole.is_valid(event):
                    continue
                faults += 1
                # The definition of its own kind says what is wrong; the whole only that no
                # kind fits.
                kind = event.get("event") if isinstance(event, dict) else None
                if isinstance(kind, str) and kind in schema["$defs"]:
                    own = Draft202012Validator({"$defs": schema["$defs"],
                                                "$ref": f"#/$defs/{kind}"})
                    for error in own.iter_errors(event):
                        print(f"{where}: {kind}: {error.message}")
                else:
                    print(f"{where}: no event of this kind in the schema: {line[:200]}")
    print(f"{lines} lines checked, {faults} faults")
    return 1 if faults or lines == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
