"""ferrox.FerroxError: a failure the library reported."""
from . import _lib


class FerroxError(Exception):
    """A library call failed: `code` is its ERR_* code (negative), `text` the
    library's own text for it (OV_GetErrorMsg), `context` what was being done."""

    def __init__(self, code, context=""):
        self.code = int(code)
        self.context = context
        try:
            self.text = _lib.error_text(self.code)
        except OSError:
            self.text = "error %d" % self.code
        msg = "%s (error %d)" % (self.text, self.code)
        super().__init__("%s: %s" % (context, msg) if context else msg)


def check(code, context=""):
    if code != 0:
        raise FerroxError(code, context)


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
        self.text = "channel %d %s (%s); %s" % (channel, what, whose, advice)
        Exception.__init__(self, self.text)
