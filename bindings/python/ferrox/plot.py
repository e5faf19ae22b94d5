"""ferrox.plot: the plot each technique calls for (the schema's "plot")."""
import numpy as np

from . import schema


_PREFIXES = ((1.0, ""), (1e3, "m"), (1e6, "\u00b5"), (1e9, "n"), (1e12, "p"))


def _scale(values, unit):
    """The factor and unit text that bring values below 1 to a prefix as the
    command's plots do ("\u00b5A" for currents around 1e-6)."""
    m = float(np.nanmax(np.abs(values))) if len(values) else 0.0
    if not unit or not m > 0 or m >= 1:
        return 1.0, unit
    for f, p in _PREFIXES:
        if m * f >= 1:
            return f, p + unit
    return f, p + unit


def _label(data, name, quantity=None, unit=None):
    u = data.units.get(name, "") if unit is None else unit
    q = quantity or name
    return "%s / %s" % (q, u) if u else q


def plot(data, path=None, title=None):
    """Draws Data with matplotlib (Agg backend unless one is chosen already):
    voltammogram (I against Ewe, one line per cycle, named by the cycle
    column's value as the CSV has it: cycle 0, cycle 1, ...), impedance
    (Nyquist, and Bode |Z| and phase against f) or series (y against x).
    Labels and units as the command's plots: a current below 1 A in mA,
    \u00b5A, nA or pA. Saves to `path` when given; returns the Figure.

    The SequenceData of a sequence gets one plot per technique that records
    points, each as that technique's own; `path` "out.png" saves them as
    "out-<k>-<NAME>.png" (k the technique's place in the sequence, from 1, as
    the command names them). Returns the list of Figures."""
    if isinstance(data, list):
        from .instrument import _sequence_file
        figs = []
        for d in data:
            if not d.columns:
                continue            # LOOP: no point, no plot
            figs.append(plot(d, _sequence_file(path, d.index, d.technique) if path else None,
                             title))
        return figs
    import matplotlib
    if "matplotlib.pyplot" not in __import__("sys").modules:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    t = schema.installed().technique(data.technique)
    kind, cols = t.plot, t.plot_columns
    title = title or "%s: %s on channel %s" % (data.technique, t.title, data.channel)
    if kind == "impedance":
        f, zmod, zph = (data[c] for c in cols)
        fig, (ax, bm) = plt.subplots(1, 2, figsize=(11, 4.5))
        rad = np.deg2rad(zph.astype(np.float64))
        ax.plot(zmod * np.cos(rad), -zmod * np.sin(rad), "o-", ms=3)
        ax.set_xlabel(_label(data, cols[1], "Re(Z)"))
        ax.set_ylabel(_label(data, cols[1], "-Im(Z)"))
        ax.set_title("Nyquist")
        ax.set_aspect("equal", adjustable="datalim")
        bm.loglog(f, zmod, "o-", ms=3, color="C0", label="|Z|")
        bm.set_xlabel(_label(data, cols[0], "f"))
        bm.set_ylabel(_label(data, cols[1], "|Z|"), color="C0")
        bp = bm.twinx()
        bp.semilogx(f, zph, "s-", ms=3, color="C1", label="phase")
        bp.set_ylabel(_label(data, cols[2], "phase(Z)"), color="C1")
        bm.set_title("Bode")
    elif kind == "voltammogram":
        e, i, cyc = (data[c] for c in cols)
        k, iu = _scale(i, data.units.get(cols[1], ""))
        fig, ax = plt.subplots(figsize=(7, 5))
        for c in np.unique(cyc):
            m = cyc == c
            ax.plot(e[m], i[m] * k, label="cycle %d" % int(c))
        ax.set_xlabel(_label(data, cols[0]))
        ax.set_ylabel(_label(data, cols[1], unit=iu))
        if len(np.unique(cyc)) > 1:
            ax.legend()
    elif kind == "series":
        y = data[cols[1]]
        k, yu = _scale(y, data.units.get(cols[1], ""))
        fig, ax = plt.subplots(figsize=(7, 5))
        ax.plot(data[cols[0]], y * k)
        ax.set_xlabel(_label(data, cols[0]))
        ax.set_ylabel(_label(data, cols[1], unit=yu))
    else:
        raise ValueError("%s has no plot" % data.technique)
    fig.suptitle(title)
    fig.tight_layout()
    if path:
        fig.savefig(path)
    return fig
