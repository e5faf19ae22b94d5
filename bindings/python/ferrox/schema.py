"""The technique schema (ferrox-techniques.json beside the library), and the
checking of parameters against it before anything is sent."""
import json
import math
import os

from . import _lib


class Technique:
    """One technique of the schema: name, id, files, params, columns, plot."""

    def __init__(self, d):
        self.name = d["name"]
        self.id = d["id"]
        self.title = d.get("title", "")
        self.files = d["files"]
        self.params = {p["label"]: p for p in d["params"]}
        self.columns = d["columns"]
        self.row_words = d["rowWords"]
        plot = d.get("plot") or {}
        self.plot = plot.get("kind", "none")
        self.plot_columns = plot.get("columns", [])

    def labels(self):
        return ", ".join(self.params)

    def __repr__(self):
        return "<Technique %s (%s)>" % (self.name, self.title)


class Schema:
    def __init__(self, path):
        with open(path) as f:
            j = json.load(f)
        if j.get("format") != 1:
            raise ValueError("%s: not a technique schema of format 1" % path)
        self.path = path
        self.orca4_devices = set(j["orca4LayoutDevices"])
        self.techniques = [Technique(t) for t in j["techniques"]]

    def technique(self, name):
        for t in self.techniques:
            if t.name.lower() == str(name).lower():
                return t
        raise ValueError("technique %s: no such technique; the set has %s"
                         % (name, ", ".join(t.name for t in self.techniques)))

    def by_id(self, tid):
        for t in self.techniques:
            if t.id == tid:
                return t
        return None

    def file_for(self, technique, device_code):
        return technique.files["orca4" if device_code in self.orca4_devices else "orca3"]


_schema = None


def installed():
    """The schema beside the loaded library (read once)."""
    global _schema
    if _schema is None:
        _schema = Schema(os.path.join(_lib.library_dir(), "ferrox-techniques.json"))
    return _schema


def _value(t, p, v, index):
    where = "%s parameter %s%s" % (t.name, p["label"], "[%d]" % index if p["length"] > 1 else "")
    kind = p["type"]
    wants = {"int": "an int (a whole number)", "bool": "a bool (True, False, 1 or 0)",
             "single": "a single (a number)"}[kind]
    if isinstance(v, str):
        raise ValueError("%s is %s, not %r" % (where, wants, v))
    if isinstance(v, bool) or (hasattr(v, "dtype") and v.dtype == bool):
        if kind != "bool":
            raise ValueError("%s is %s, not a bool" % (where, wants))
        return 1.0 if v else 0.0
    try:
        d = float(v)
    except (TypeError, ValueError):
        raise ValueError("%s is %s, not %r" % (where, wants, v)) from None
    if kind == "bool" and d not in (0.0, 1.0):
        raise ValueError("%s is %s, not %r" % (where, wants, v))
    if not math.isfinite(d):
        raise ValueError("%s is %s, not %r" % (where, wants, v))
    if kind == "int":
        if d != math.floor(d):
            raise ValueError("%s is %s, not %r" % (where, wants, v))
        if not -2**31 <= d < 2**31:
            raise ValueError("%s: %r does not fit in an int" % (where, v))
    if kind == "single" and abs(d) > 3.4028234663852886e38:
        raise ValueError("%s: %r does not fit in a single" % (where, v))
    lo, hi = p.get("min"), p.get("max")
    if (lo is not None and d < lo) or (hi is not None and d > hi):
        unit = " " + p["unit"] if p.get("unit") else ""
        raise ValueError("%s: %r%s is outside %s .. %s%s" % (
            where, v, unit, "-inf" if lo is None else lo, "inf" if hi is None else hi, unit))
    return d


def build_values(t, params):
    """Every element of every parameter: the schema's default, replaced by the
    keyword values. An array parameter takes a sequence (elements from 0) or a
    dict {index: value}. Raises ValueError naming the valid labels."""
    values = {}
    for label, p in t.params.items():
        d = p["default"]
        values[label] = list(d) if isinstance(d, list) else [d] * p["length"]
        values[label] = [float(x) for x in values[label]]
    for label, given in params.items():
        p = t.params.get(label)
        if p is None:
            hint = "".join(" (letter case counts: %s)" % q for q in t.params
                           if q.lower() == label.lower())
            raise ValueError("%s parameter %s: no such parameter%s; %s has %s"
                             % (t.name, label, hint, t.name, t.labels()))
        if isinstance(given, dict):
            items = list(given.items())
        elif isinstance(given, (list, tuple)) or (hasattr(given, "ndim") and given.ndim == 1):
            items = list(enumerate(given))
        else:
            items = [(0, given)]
        for index, v in items:
            if not isinstance(index, int) or not 0 <= index < p["length"]:
                raise ValueError("%s parameter %s has the elements 0 to %d: no index %r"
                                 % (t.name, label, p["length"] - 1, index))
            values[label][index] = _value(t, p, v, index)
    return values


def build_records(t, params):
    """The TEccParam array for the library (OV_Define*Parameter for each element)."""
    values = build_values(t, params)
    n = sum(len(v) for v in values.values())
    records = (_lib.TEccParam * n)()
    lib = _lib.lib()
    k = 0
    for label, p in t.params.items():
        raw = label.encode()
        for index, v in enumerate(values[label]):
            if p["type"] == "int":
                rc = lib.OV_DefineIntParameter(raw, int(v), index, records[k])
            elif p["type"] == "bool":
                rc = lib.OV_DefineBoolParameter(raw, 1 if v else 0, index, records[k])
            else:
                rc = lib.OV_DefineSglParameter(raw, v, index, records[k])
            if rc != 0:
                from .errors import FerroxError
                raise FerroxError(rc, "parameter " + label)
            k += 1
    return records


def build_sequence(schema, steps):
    """The records of each technique of a channel's experiment, [(technique,
    records)] in order, after checking all of it: every parameter of every
    technique, and where each technique that records no point (LOOP) stands.
    Such a technique jumps back to an earlier one, so it cannot run alone or
    first: a technique that records points must come before it, and its
    protocol_number must name a technique before it with one that records
    points in between. `steps` is [(technique name, {params})]. Raises
    ValueError naming the technique (and its position, from 1, in a sequence)
    and what to do."""
    if not steps:
        raise ValueError("experiment: no technique to run")
    sequence = len(steps) > 1

    def position(k):
        return " (technique %d of %d)" % (k + 1, len(steps)) if sequence else ""

    techniques = [schema.technique(name) for name, _ in steps]
    values = []
    for k, (t, (_, params)) in enumerate(zip(techniques, steps)):
        try:
            values.append(build_values(t, params))
        except ValueError as e:
            # Which of the sequence's techniques the parameter is of.
            text = str(e)
            if not sequence or not text.startswith(t.name + " "):
                raise
            raise ValueError(t.name + position(k) + text[len(t.name):]) from None

    def where(k):
        return techniques[k].name + position(k)

    def measures(k):
        return bool(techniques[k].columns)

    for k, t in enumerate(techniques):
        if measures(k):
            continue
        if not any(measures(j) for j in range(k)):
            raise ValueError(
                "%s: records no point and jumps back to an earlier technique, so it cannot run "
                "%s: put it after the techniques it repeats, in one experiment (for instance CV, "
                "then %s with protocol_number 0 and loop_N_times 2)"
                % (where(k), "first" if sequence else "alone", t.name))
        if "protocol_number" not in t.params:
            continue
        n = int(values[k]["protocol_number"][0])
        if not any(measures(j) for j in range(max(n, 0), k)):
            raise ValueError(
                "%s parameter protocol_number: %d names no technique before it that records "
                "points; it takes 0 to %d (the techniques before it, from 0), with one that "
                "records points from there on" % (where(k), n, k - 1))
    return [(t, build_records(t, params)) for t, (_, params) in zip(techniques, steps)]
