"""Instruments, runs and their data. Channels are numbered from 1 here."""
import ctypes
import csv
import time

import numpy as np

from . import _lib, convert, schema
from .errors import FerroxError, check

_SEL = _lib.Byte * _lib.NB_CH
_RES = _lib.Integer * _lib.NB_CH


def _check_channel(channel):
    if not isinstance(channel, int) or not 1 <= channel <= _lib.NB_CH:
        raise ValueError("channel %r: channels are numbered from 1 to 16, as on the front panel"
                         % (channel,))


class Data:
    """The points of one technique on one channel: numpy columns by name."""

    def __init__(self, technique, channel, columns, units):
        self.technique = technique      # name, e.g. "CV"
        self.channel = channel
        self._cols = columns            # name -> numpy array
        self.units = units              # name -> SI symbol ("" when none)

    @property
    def columns(self):
        return list(self._cols)

    def __getitem__(self, name):
        try:
            return self._cols[name]
        except KeyError:
            raise KeyError("%s data has no column %r; it has %s"
                           % (self.technique, name, ", ".join(self._cols))) from None

    def __contains__(self, name):
        return name in self._cols

    def __len__(self):
        return len(next(iter(self._cols.values()))) if self._cols else 0

    def __repr__(self):
        return "<Data %s channel %s: %d points, %s>" % (self.technique, self.channel, len(self),
                                                         ", ".join(self._cols))

    def headers(self):
        return [n + "_" + self.units[n] if self.units.get(n) else n for n in self._cols]

    def to_csv(self, path):
        """Writes a header of NAME_UNIT and one line per point."""
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(self.headers())
            cols = list(self._cols.values())
            for row in zip(*cols):
                w.writerow([repr(float(v)) if isinstance(v, (float, np.floating)) else int(v)
                            for v in row])

    def to_pandas(self):
        """A pandas DataFrame of the columns (ImportError when pandas is missing)."""
        import pandas
        return pandas.DataFrame(dict(self._cols))

    @staticmethod
    def concat(blocks):
        first = blocks[0]
        cols = {n: np.concatenate([b._cols[n] for b in blocks]) for n in first._cols}
        return Data(first.technique, first.channel, cols, dict(first.units))


def decode_block(technique, channel, words, nb_cols, nb_rows, timebase, board_type):
    """Data of nb_rows rows of nb_cols words (the technique's columns, then any
    further words as int columns "point", "wordN")."""
    rows = np.frombuffer(words, dtype=np.uint32, count=nb_rows * nb_cols).reshape(nb_rows,
                                                                                nb_cols)
    cols, units = {}, {}
    for c in technique.columns:
        w = c["word"]
        if c["type"] == "time":
            v = convert.time_seconds(rows[:, w], rows[:, w + 1], timebase, board_type)
        elif c["type"] == "single":
            v = convert.words_to_single(rows[:, w], board_type)
        else:
            v = rows[:, w].view(np.int32).copy()
        cols[c["name"]] = v
        units[c["name"]] = c.get("unit", "")
    for k in range(technique.row_words, nb_cols):
        name = "point" if k == technique.row_words else "word%d" % k
        cols[name] = rows[:, k].view(np.int32).copy()
        units[name] = ""
    return Data(technique.name, channel, cols, units)


class _Channel:
    def __init__(self, channel, technique, board_type):
        self.channel = channel
        self.technique = technique
        self.board_type = board_type
        self.buf = _lib.TDataBuffer()
        self.infos = _lib.TDataInfos()
        self.values = _lib.TCurrentValues()
        self.blocks = {}          # technique name -> [Data]
        self.finished = False
        self.points = 0


class Run:
    """Techniques loaded and started on one or more channels of an instrument.

    ``poll()`` reads once what each unfinished channel has; iterating yields
    each block of points as a Data as it comes (sleeping ``idle`` seconds when
    nothing came); ``stop()`` stops the channels; ``wait()`` reads until every
    channel has finished and returns the data. Leaving a ``with`` block, or a
    KeyboardInterrupt inside ``wait()``, stops channels still running.
    One thread uses a run at a time.
    """

    def __init__(self, instrument, measurements, idle=0.02):
        self._box = instrument
        self.idle = idle
        self._channels = []
        self.started = False
        self.stopped = False
        # Everything is checked before anything is sent.
        plans = []
        seen = set()
        for channel, technique, params in measurements:
            _check_channel(channel)
            if channel in seen:
                raise ValueError("channel %d named twice" % channel)
            seen.add(channel)
            t = instrument.schema.technique(technique)
            plans.append((channel, t, schema.build_records(t, params)))
        if not plans:
            raise ValueError("no channel to run")
        for channel, t, records in plans:
            instrument._load(channel, t, records)
        for channel, t, _ in plans:
            self._channels.append(_Channel(channel, t, instrument.board_type(channel)))

    @property
    def channels(self):
        return [c.channel for c in self._channels]

    def _state(self, channel):
        for c in self._channels:
            if c.channel == channel:
                return c
        raise ValueError("channel %r is not part of this run" % (channel,))

    def start(self):
        self._box.start_channels(self.channels)
        self.started = True
        return self

    def stop(self):
        """Stops every channel of the run that has not finished."""
        if not self.started or self.stopped:
            return
        self.stopped = True
        live = [c.channel for c in self._channels if not c.finished]
        if live:
            self._box.stop_channels(live)

    @property
    def finished(self):
        return all(c.finished for c in self._channels)

    def poll(self):
        """One read of every unfinished channel: a list of the Data blocks that came."""
        if not self.started:
            raise RuntimeError("start the run first")
        lib = _lib.lib()
        out = []
        for s in self._channels:
            if s.finished:
                continue
            rc = lib.OV_GetData(self._box.id, s.channel - 1, s.buf, ctypes.byref(s.infos),
                                ctypes.byref(s.values))
            check(rc, "data of channel %d" % s.channel)
            rows, cols = s.infos.NbRaws, s.infos.NbCols
            if rows > 0 and cols > 0:
                t = self._box.schema.by_id(s.infos.TechniqueID) or s.technique
                if cols < t.row_words:
                    raise FerroxError(-404, "data of channel %d: rows of %d words, %s has %d"
                                      % (s.channel, cols, t.name, t.row_words))
                rows = min(rows, 1000 // cols)
                block = decode_block(t, s.channel, s.buf, cols, rows, s.values.TimeBase,
                                     s.board_type)
                s.blocks.setdefault(t.name, []).append(block)
                s.points += rows
                out.append(block)
            elif s.values.State == _lib.KOVA_STATE_STOP and s.values.MemFilled == 0:
                s.finished = True
            elif self.stopped and s.values.MemFilled == 0:
                s.finished = True
        return out

    def __iter__(self):
        while not self.finished:
            blocks = self.poll()
            if blocks:
                yield from blocks
            elif not self.finished:
                time.sleep(self.idle)

    def data(self, channel=None, technique=None):
        """The points read so far on a channel (the only one when None), of its
        technique (or of the technique named)."""
        if channel is None:
            if len(self._channels) != 1:
                raise ValueError("name the channel: the run has %s" % self.channels)
            channel = self._channels[0].channel
        s = self._state(channel)
        name = technique or s.technique.name
        blocks = s.blocks.get(name)
        if not blocks:
            t = self._box.schema.technique(name)
            return decode_block(t, channel, s.buf, max(t.row_words, 1), 0, 1.0, s.board_type)
        return Data.concat(blocks)

    def values(self, channel):
        """The channel's current values of the last poll (TCurrentValues)."""
        return self._state(channel).values

    def wait(self, timeout=None):
        """Reads until every channel has finished; the Data of a one-channel run,
        else {channel: Data}. A KeyboardInterrupt (or any error) stops the channels."""
        end = None if timeout is None else time.monotonic() + timeout
        try:
            for _ in self:
                if end is not None and time.monotonic() > end:
                    raise TimeoutError("the run has not finished in %s s" % timeout)
            if end is not None and time.monotonic() > end and not self.finished:
                raise TimeoutError("the run has not finished in %s s" % timeout)
        except BaseException:
            self.stop()
            raise
        if len(self._channels) == 1:
            return self.data()
        return {c.channel: self.data(c.channel) for c in self._channels}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self.finished:
            self.stop()
        return False


class Info:
    """What the instrument says about itself; channel numbers from 1."""

    def __init__(self, device, plugged):
        self.device_code = device.DeviceCode
        self.firmware_version = device.FirmwareVersion
        self.firmware_date = (device.FirmwareDate_yyyy, device.FirmwareDate_mm,
                              device.FirmwareDate_dd)
        self.channels = device.NumberOfChannels
        self.plugged = plugged
        self.raw = device

    def __repr__(self):
        return ("<Info device %d, firmware %d, %d channels, plugged %s>"
                % (self.device_code, self.firmware_version, self.channels, self.plugged))


class Instrument:
    """A connection to one instrument (OV_Connect .. OV_Disconnect).

    A context manager; ``close()`` disconnects (again is harmless). One thread
    uses an instrument at a time.
    """

    def __init__(self, address, timeout=5):
        if not 0 <= int(timeout) <= 255:
            raise ValueError("the time-out is 0 to 255 seconds")
        self.address = address
        self.id = -1
        self._device = _lib.TDeviceInfos()
        ident = _lib.Integer(-1)
        rc = _lib.lib().OV_Connect(address.encode(), int(timeout), ctypes.byref(ident),
                                   ctypes.byref(self._device))
        check(rc, "connect to %s" % address)
        self.id = ident.value
        self.schema = schema.installed()

    def close(self):
        if self.id >= 0:
            _lib.lib().OV_Disconnect(self.id)
        self.id = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    @property
    def info(self):
        sel = _SEL()
        check(_lib.lib().OV_GetChannelsPlugged(self.id, sel, _lib.NB_CH),
              "plugged channels of %s" % self.address)
        return Info(self._device, [i + 1 for i in range(_lib.NB_CH) if sel[i]])

    def channel_info(self, channel):
        """The channel's TChannelInfos record."""
        _check_channel(channel)
        ci = _lib.TChannelInfos()
        check(_lib.lib().OV_GetChannelInfos(self.id, channel - 1, ctypes.byref(ci)),
              "channel %d" % channel)
        return ci

    def board_type(self, channel):
        _check_channel(channel)
        v = _lib.Cardinal(0)
        check(_lib.lib().OV_GetChannelBoardType(self.id, channel - 1, ctypes.byref(v)),
              "board type of channel %d" % channel)
        return v.value

    def current_values(self, channel):
        _check_channel(channel)
        v = _lib.TCurrentValues()
        check(_lib.lib().OV_GetCurrentValues(self.id, channel - 1, ctypes.byref(v)),
              "current values of channel %d" % channel)
        return v

    def _load(self, channel, t, records):
        lib = _lib.lib()
        if not lib.OV_IsChannelPlugged(self.id, channel - 1):
            raise FerroxError(-3, "load %s on channel %d" % (t.name, channel))
        f = self.schema.file_for(t, self._device.DeviceCode)
        rc = lib.OV_LoadTechnique(self.id, channel - 1, f.encode(), _lib.ecc_params_arg(records),
                                  1, 1, 0)
        check(rc, "load %s (%s) on channel %d" % (t.name, f, channel))

    def load(self, channel, technique, **params):
        """Loads a technique with checked parameters, without starting it."""
        _check_channel(channel)
        t = self.schema.technique(technique)
        self._load(channel, t, schema.build_records(t, params))

    def _group(self, channels, start):
        for c in channels:
            _check_channel(c)
        lib = _lib.lib()
        if len(channels) == 1:
            f = lib.OV_StartChannel if start else lib.OV_StopChannel
            check(f(self.id, channels[0] - 1),
                  "%s channel %d" % ("start" if start else "stop", channels[0]))
            return
        sel, res = _SEL(), _RES()
        for c in channels:
            sel[c - 1] = 1
        f = lib.OV_StartChannels if start else lib.OV_StopChannels
        rc = f(self.id, sel, res, _lib.NB_CH)
        bad = [c for c in channels if res[c - 1] != 0]
        what = "%s channels %s" % ("start" if start else "stop", channels)
        if rc == 0 and bad:
            rc = res[bad[0] - 1]
        check(rc, what + ("; failed: %s" % bad if bad else ""))

    def start_channels(self, channels):
        self._group(list(channels), True)

    def stop_channels(self, channels):
        self._group(list(channels), False)

    def start(self, channel, technique=None, **params):
        """Loads and starts; returns the Run.

        ``start(1, "CV", Scan_rate=0.1)`` runs one channel; several at once take
        a dict ``{channel: (technique, {params})}`` or a list of
        ``(channel, technique, {params})``.
        """
        if isinstance(channel, dict):
            m = [(c, tp[0], dict(tp[1]) if len(tp) > 1 else {}) for c, tp in channel.items()]
        elif isinstance(channel, (list, tuple)):
            m = [(x[0], x[1], dict(x[2]) if len(x) > 2 else {}) for x in channel]
        else:
            if technique is None:
                raise ValueError("name the technique")
            m = [(channel, technique, params)]
        return Run(self, m).start()

    def run(self, channel, technique=None, timeout=None, **params):
        """Loads, starts and reads until the end; the Data (a dict of them for
        several channels). Ctrl-C (KeyboardInterrupt) stops the channels."""
        return self.start(channel, technique, **params).wait(timeout)

    def load_firmware(self, channels=None, force=False, kernel=None, fpga=None,
                      show_gauge=False, progress=None):
        """Loads the channel firmware (OV_LoadFirmware) into the channels (default:
        every plugged one), all in one call. The library draws its own progress
        display when ``show_gauge``; ``progress(channel, code)`` is called once
        per channel with its result afterwards (0 loaded). Returns
        {channel: code}; raises FerroxError when the load failed."""
        if channels is None:
            channels = self.info.plugged
        sel, res = _SEL(), _RES()
        for c in channels:
            _check_channel(c)
            sel[c - 1] = 1
        rc = _lib.lib().OV_LoadFirmware(self.id, sel, res, _lib.NB_CH, 1 if show_gauge else 0,
                                        1 if force else 0,
                                        kernel.encode() if kernel else None,
                                        fpga.encode() if fpga else None)
        out = {c: res[c - 1] for c in channels}
        if progress is not None:
            for c, code in out.items():
                progress(c, code)
        check(rc, "load firmware into channels %s" % list(channels))
        return out


def connect(address, timeout=5):
    """An Instrument connected to `address` (e.g. "127.0.0.2")."""
    return Instrument(address, timeout)


def load_firmware(address, channels=None, timeout=5, **kw):
    """Connects, loads the channel firmware (Instrument.load_firmware) and disconnects."""
    with Instrument(address, timeout) as box:
        return box.load_firmware(channels, **kw)
