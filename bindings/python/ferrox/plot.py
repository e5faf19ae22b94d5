"""ferrox.plot: the plot each technique calls for (the schema's "plot")."""
import numpy as np

from . import schema


def _label(data, name):
    u = data.units.get(name, "")
    return "%s / %s" % (name, u) if u else name


def plot(data, path=None, title=None):
    """Draws Data with matplotlib (Agg backend unless one is chosen already):
    voltammogram (I against Ewe, one line per cycle), impedance (Nyquist, and
    Bode modulus and phase against frequency) or series (y against x).
    Saves to `path` when given; returns the Figure."""
    import matplotlib
    if "matplotlib.pyplot" not in __import__("sys").modules:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    t = schema.installed().technique(data.technique)
    kind, cols = t.plot, t.plot_columns
    title = title or "%s, channel %s" % (data.technique, data.channel)
    if kind == "impedance":
        f, zmod, zph = (data[c] for c in cols)
        fig, (ax, bm) = plt.subplots(1, 2, figsize=(11, 4.5))
        rad = np.deg2rad(zph.astype(np.float64))
        ax.plot(zmod * np.cos(rad), -zmod * np.sin(rad), "o-", ms=3)
        u = data.units.get(cols[1], "")
        ax.set_xlabel("Re(Z) / %s" % u)
        ax.set_ylabel("-Im(Z) / %s" % u)
        ax.set_title("Nyquist")
        ax.set_aspect("equal", adjustable="datalim")
        bm.loglog(f, zmod, "o-", ms=3, color="C0")
        bm.set_xlabel(_label(data, cols[0]))
        bm.set_ylabel(_label(data, cols[1]), color="C0")
        bp = bm.twinx()
        bp.semilogx(f, zph, "s-", ms=3, color="C1")
        bp.set_ylabel(_label(data, cols[2]), color="C1")
        bm.set_title("Bode")
    elif kind == "voltammogram":
        e, i, cyc = (data[c] for c in cols)
        fig, ax = plt.subplots(figsize=(7, 5))
        for c in np.unique(cyc):
            m = cyc == c
            ax.plot(e[m], i[m], label="cycle %d" % c)
        ax.set_xlabel(_label(data, cols[0]))
        ax.set_ylabel(_label(data, cols[1]))
        if len(np.unique(cyc)) > 1:
            ax.legend()
    elif kind == "series":
        fig, ax = plt.subplots(figsize=(7, 5))
        ax.plot(data[cols[0]], data[cols[1]])
        ax.set_xlabel(_label(data, cols[0]))
        ax.set_ylabel(_label(data, cols[1]))
    else:
        raise ValueError("%s has no plot" % data.technique)
    fig.suptitle(title)
    fig.tight_layout()
    if path:
        fig.savefig(path)
    return fig
