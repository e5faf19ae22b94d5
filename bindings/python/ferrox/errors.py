"""ferrox.FerroxError: a failure the library reported."""
import json
import os

from . import _lib


_advice = None


def advice(code, address=None):
    """What to do about an error code, from the advice table beside the
    library (ferrox-advice.json), which the command and the C++ layer read
    too; `address` names the instrument in it. "" when the table has nothing
    better to say than the library's text."""
    global _advice
    if _advice is None:
        try:
            with open(os.path.join(_lib.library_dir(), "ferrox-advice.json"),
                      encoding="utf-8") as f:
                _advice = {int(e["code"]): e["advice"] for e in json.load(f)["advice"]}
        except (OSError, ValueError, KeyError, TypeError):
            _advice = {}
    text = _advice.get(int(code), "")
    text = text.replace("{address}", address or "the instrument")
    if "{library}" in text:
        try:
            text = text.replace("{library}", _lib.library_dir())
        except OSError:
            text = text.replace("{library}", "the library's folder")
    return text


class FerroxError(Exception):
    """A library call failed: `code` is its ERR_* code (negative), `text` the
    library's own text for it (OV_GetErrorMsg), `context` what was being done,
    `advice` what to do about it (from the advice table every layer shares;
    "" when there is nothing to add)."""

    def __init__(self, code, context="", address=None, advice_text=None):
        self.code = int(code)
        self.context = context
        try:
            self.text = _lib.error_text(self.code)
        except OSError:
            self.text = "error %d" % self.code
        self.advice = advice(self.code, address) if advice_text is None else advice_text
        msg = "%s (error %d)" % (self.text, self.code)
        if self.advice:
            msg += ": " + self.advice
        super().__init__("%s: %s" % (context, msg) if context else msg)


def check(code, context="", address=None):
    if code != 0:
        raise FerroxError(code, context, address)


class ChannelBusy(FerroxError):
    """A channel is not free for a new run: it is running (`reason` "running")
    or still holds points of an earlier run (`reason` "holds points"), or, for
    Instrument.resume, holds another's finished run (`reason` "free"). `channel`
    is its number from 1, `mark` whose run it is (a marks.Mark, or None when
    no layer of ours marked it), `technique` the name of the technique loaded
    (or None). The code is ERR_GEN_CHANNEL_RUNNING (-13); the text says what to do."""

    def __init__(self, channel, reason, mark=None, technique=None, advice=""):
        self.code = -13
        self.channel = channel
        self.reason = reason
        self.mark = mark
        self.technique = technique
        whose = mark.describe() if mark else "a run no layer of ours marked"
        what = {"running": "is running", "holds points": "still holds points of",
                "free": "holds no run"}.get(reason, reason)
        if technique and reason != "free":
            what += " " + technique
        elif reason == "holds points":
            what = "still holds points"
        self.context = "channel %d" % channel
        self.advice = advice
        self.text = "channel %d %s (%s); %s" % (channel, what, whose, advice)
        Exception.__init__(self, self.text)
