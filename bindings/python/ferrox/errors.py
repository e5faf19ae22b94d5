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
