"""Instruments, runs and their data. Channels are numbered from 1 here."""
import ctypes
import csv
import functools
import os
import re
import threading
import time
import warnings

import numpy as np

from . import _lib, convert, errors, marks, schema
from .errors import ChannelBusy, FerroxError, check

_SEL = _lib.Byte * _lib.NB_CH
_RES = _lib.Integer * _lib.NB_CH


class TakeOverWarning(UserWarning):
    """A run took a channel over (force=True) and drained what it held."""


class ReconnectWarning(UserWarning):
    """The link to an instrument was lost (the library answered -1) and the
    layer connected again."""


class _Connection:
    """One library connection, shared by every Instrument of this process open
    on its address: the library gives a second connect to an address the
    identifier of the first, and one OV_Disconnect closes it for all, so the
    last object to close disconnects. Connecting again after a lost link gives
    every sharer the new identifier. _users_lock guards every field and
    _connections, and is held across connects and disconnects."""

    def __init__(self, address, ident, timeout):
        self.address = address
        self.id = ident
        self.timeout = timeout
        self.users = 0


_connections = {}  # identifier -> _Connection
_users_lock = threading.Lock()


def _reconnecting(method):
    """Makes an Instrument method connect again once, and say so, when the
    library answers -1 because the link to the instrument was lost (it was
    switched off and on, the cable pulled). A call that answered -1 sent
    nothing, so making it again is safe."""
    @functools.wraps(method)
    def call(self, *args, **kwargs):
        failed = self.id
        try:
            return method(self, *args, **kwargs)
        except FerroxError as e:
            if e.code != _lib.ERR_GEN_NOTCONNECTED or self._conn is None:
                raise
        self._reconnect(failed)
        return method(self, *args, **kwargs)
    return call


_ADDRESS = re.compile(r"(?i)(usb|virtual)[0-9]{1,9}|([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})")


def _looks_like_address(address):
    """Whether `address` has the form of an instrument address (dotted IPv4,
    USB or VIRTUAL and a number). The library answers -201 to other text as
    to an instrument that does not answer; the advice then says what an
    address looks like."""
    m = _ADDRESS.fullmatch(address)
    return bool(m) and (m.group(1) is not None or all(int(g) <= 255 for g in m.groups()[1:]))


def _channels_of(channels):
    return [channels] if isinstance(channels, int) else list(channels)


def _check_channel(channel):
    if not isinstance(channel, int) or not 1 <= channel <= _lib.NB_CH:
        raise ValueError("channel %r: channels are numbered from 1 to 16, as on the front panel"
                         % (channel,))


class Data:
    """The points of one technique on one channel: numpy columns by name.
    ``index`` is the technique's place in the channel's experiment, from 0
    (the data block's technique index; 0 for a single technique)."""

    def __init__(self, technique, channel, columns, units, index=0):
        self.technique = technique      # name, e.g. "CV"
        self.channel = channel
        self._cols = columns            # name -> numpy array
        self.units = units              # name -> SI symbol ("" when none)
        self.index = index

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
        return "<Data %s channel %s technique %d: %d points, %s>" % (
            self.technique, self.channel, self.index, len(self), ", ".join(self._cols))

    def headers(self):
        return [n + "_" + self.units[n] if self.units.get(n) else n for n in self._cols]

    def to_csv(self, path):
        """Writes a header of NAME_UNIT and one line per point: times in seconds
        with six decimals (as the command), singles in the fewest digits that
        read back to the same single, whole numbers as they are."""
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(self.headers())
            cols = []
            for v in self._cols.values():
                if v.dtype == np.float64:
                    cols.append(["%.6f" % x for x in v])
                elif v.dtype == np.float32:
                    cols.append([str(x) for x in v])
                else:
                    cols.append([str(int(x)) for x in v])
            w.writerows(zip(*cols))

    def to_pandas(self):
        """A pandas DataFrame of the columns (ImportError when pandas is missing)."""
        import pandas
        return pandas.DataFrame(dict(self._cols))

    @staticmethod
    def concat(blocks):
        first = blocks[0]
        cols = {n: np.concatenate([b._cols[n] for b in blocks]) for n in first._cols}
        return Data(first.technique, first.channel, cols, dict(first.units), first.index)


def _sequence_file(path, index, technique):
    """"out.csv" for the technique at `index` (from 0) of a sequence:
    "out-<index + 1>-<technique>.csv", as the command names it."""
    return _with_suffix(path, "-%d-%s" % (index + 1, technique))


class SequenceData(list):
    """The Data of each technique of a sequence on one channel, in the order
    of the sequence (for a run ``result[k]`` is the k-th technique,
    ``result[k].index == k``, and a technique that records no point (LOOP)
    has an empty Data; from fetch, only the techniques the channel held
    points of, each with its `.index`)."""

    def __init__(self, channel, items):
        super().__init__(items)
        self.channel = channel

    def to_csv(self, path):
        """One file per technique that records points, as the command writes
        them: "-<k>-<NAME>" before the extension, k its place in the sequence
        from 1 ("out.csv": "out-1-OCV.csv", "out-2-CV.csv", ...); each with
        the columns of its technique, as Data.to_csv. The names written."""
        files = []
        for d in self:
            if d.columns:
                f = _sequence_file(path, d.index, d.technique)
                d.to_csv(f)
                files.append(f)
        return files

    def __repr__(self):
        return "<SequenceData channel %s: %s>" % (
            self.channel, ", ".join("%s %d points" % (d.technique, len(d)) for d in self))


def decode_block(technique, channel, words, nb_cols, nb_rows, timebase, board_type, index=0):
    """Data of nb_rows rows of nb_cols words (the technique's columns, then any
    further words as int columns "point", "wordN"); `index` is the technique's
    place in the experiment."""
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
    return Data(technique.name, channel, cols, units, index)


class _Unknown:
    """A technique the schema does not know: its words as int columns."""

    def __init__(self, tid):
        self.name = "technique%d" % tid
        self.id = tid
        self.columns = []
        self.row_words = 0


def _with_suffix(path, suffix):
    root, ext = os.path.splitext(str(path))
    return root + suffix + ext


def _write_all(got, path, channel):
    """[Data] as CSV files: `path` for one technique, else one per technique
    named as a run names a sequence's files ("-<k>-<NAME>" before the
    extension, k its place in the experiment from 1); "-chN" first when
    `channel` is given. The names written."""
    base = _with_suffix(path, "-ch%d" % channel) if channel is not None else str(path)
    files = []
    for d in got:
        f = base if len(got) == 1 else _sequence_file(base, d.index, d.technique)
        d.to_csv(f)
        files.append(f)
    return files


class _Channel:
    def __init__(self, channel, techniques, board_type):
        self.channel = channel
        self.techniques = techniques  # schema Techniques of the experiment, in order
        self.technique = techniques[0]
        self.board_type = board_type
        self.buf = _lib.TDataBuffer()
        self.infos = _lib.TDataInfos()
        self.values = _lib.TCurrentValues()
        # index within the experiment -> [Data]; a block whose technique is
        # none of the experiment's goes under its technique's name
        self.blocks = {}
        self.finished = False
        self.points = 0


def _is_pair(x):
    """Whether x is today's (technique, {params}) rather than a sequence of them."""
    return isinstance(x, str) or (isinstance(x, (list, tuple)) and 1 <= len(x) <= 2
                                  and isinstance(x[0], str)
                                  and (len(x) == 1 or not isinstance(x[1], str)))


def _steps_of(technique, params=None):
    """[(technique, {params})]: from a name and its parameters, a (technique,
    {params}) pair, or a list of such pairs (a sequence)."""
    if isinstance(technique, str):
        return [(technique, dict(params or {}))]
    if _is_pair(technique):
        if params:
            raise ValueError("give the parameters of %s in its pair or as keywords, not both"
                             % technique[0])
        return [(technique[0], dict(technique[1]) if len(technique) > 1 else {})]
    if params:
        raise ValueError("a sequence takes each technique's parameters in its pair "
                         "(technique, {params}), not as keywords")
    steps = []
    for x in technique:
        if not _is_pair(x):
            raise ValueError("a sequence is a list of (technique, {params}) pairs, not %r" % (x,))
        steps.append(_steps_of(x)[0])
    return steps


class Run:
    """Techniques loaded and started on one or more channels of an instrument.

    ``poll()`` reads once what each unfinished channel has; iterating yields
    each block of points as a Data as it comes (sleeping ``idle`` seconds when
    nothing came); ``stop()`` stops the channels; ``wait()`` reads until every
    channel has finished and returns the data. Leaving a ``with`` block, or a
    KeyboardInterrupt inside ``wait()``, stops channels still running.
    One thread uses a run at a time.
    """

    def __init__(self, instrument, measurements, idle=0.02, force=False, drain_to=None,
                 follow=None):
        """`measurements`: [(channel, [(technique, {params}), ...])], one
        technique or a sequence of them per channel."""
        self._box = instrument
        self.idle = idle
        self._channels = []
        self.started = False
        self.stopped = False
        self.sequence = False     # whether a channel runs more than one technique
        self.drained = {}         # channel -> {technique name: points drained} (force=True)
        if follow is not None:    # Instrument.resume: a run already on the channel
            channel, techniques, mark = follow
            self.mark = mark
            self.sequence = len(techniques) > 1
            self._channels.append(_Channel(channel, techniques, instrument.board_type(channel)))
            self.started = True
            return
        # Everything is checked before anything is sent.
        plans = []
        seen = set()
        for channel, steps in measurements:
            _check_channel(channel)
            if channel in seen:
                raise ValueError("channel %d named twice" % channel)
            seen.add(channel)
            plans.append((channel, schema.build_sequence(instrument.schema, steps)))
            self.sequence = self.sequence or len(steps) > 1
        if not plans:
            raise ValueError("no channel to run")
        # A channel that runs or still holds points is another run's: the data
        # blocks cannot tell its points from ours, so this is checked before
        # the load, and taken over only when asked.
        busy = [c for c, _ in plans if instrument._busy(c)]
        if busy and not force:
            raise instrument._refusal(busy[0], "force=True stops it and takes it over (its "
                                      "points go to drain_to=PATH, else they are discarded)")
        for c in busy:
            self.drained[c] = instrument._take_over(c, drain_to, several=len(busy) > 1)
        for channel, plan in plans:
            instrument._load(channel, plan)
        self.mark = marks.mine()
        for channel, plan in plans:
            instrument._set_mark(channel, self.mark)
            self._channels.append(_Channel(channel, [t for t, _ in plan],
                                           instrument.board_type(channel)))

    @property
    def id(self):
        """The run id of the mark on the run's channels (Instrument.owner)."""
        return self.mark.run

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
        live = [c.channel for c in self._channels if not c.finished]
        if live:
            self._box.stop_channels(live)
        self.stopped = True

    @property
    def finished(self):
        return all(c.finished for c in self._channels)

    def poll(self):
        """One read of every unfinished channel: a list of the Data blocks that came."""
        if not self.started:
            raise RuntimeError("start the run first")
        out = []
        for s in self._channels:
            if s.finished:
                continue
            self._box._get_data(s.channel, s.buf, s.infos, s.values)
            rows, cols = s.infos.NbRaws, s.infos.NbCols
            if rows > 0 and cols > 0:
                # The block names its technique by index within the experiment
                # and by id; one that fits neither of ours is decoded by its id.
                index = s.infos.TechniqueIndex
                if 0 <= index < len(s.techniques) and \
                        s.techniques[index].id == s.infos.TechniqueID:
                    t, key = s.techniques[index], index
                else:
                    t = self._box.schema.by_id(s.infos.TechniqueID) or s.technique
                    key = t.name
                if cols < t.row_words:
                    raise FerroxError(-404, "data of channel %d: rows of %d words, %s has %d"
                                      % (s.channel, cols, t.name, t.row_words))
                rows = min(rows, 1000 // cols)
                block = decode_block(t, s.channel, s.buf, cols, rows, s.values.TimeBase,
                                     s.board_type, index)
                s.blocks.setdefault(key, []).append(block)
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
        """The points read so far on a channel (the only one when None): a Data
        of its technique, or for a sequence a SequenceData (one Data per
        technique, in order). `technique` picks one: its index in the
        experiment (from 0) or its name (of a technique that stands once in
        the experiment, or of another whose blocks came)."""
        if channel is None:
            if len(self._channels) != 1:
                raise ValueError("name the channel: the run has %s" % self.channels)
            channel = self._channels[0].channel
        s = self._state(channel)
        if technique is None:
            if len(s.techniques) > 1:
                return SequenceData(channel, [self.data(channel, k)
                                              for k in range(len(s.techniques))])
            technique = 0
        if isinstance(technique, int):
            if not 0 <= technique < len(s.techniques):
                raise ValueError("channel %d runs the techniques 0 to %d: no technique %d"
                                 % (channel, len(s.techniques) - 1, technique))
            key, t = technique, s.techniques[technique]
        else:
            at = [k for k, x in enumerate(s.techniques) if x.name.lower() == technique.lower()]
            if len(at) > 1:
                raise ValueError("%s stands %d times in the experiment of channel %d: name it by "
                                 "its index %s" % (technique, len(at), channel, at))
            t = s.techniques[at[0]] if at else self._box.schema.technique(technique)
            key = at[0] if at else t.name
        blocks = s.blocks.get(key)
        if not blocks and not t.columns:     # LOOP: records no point
            return Data(t.name, channel, {}, {}, key if isinstance(key, int) else 0)
        if not blocks:
            return decode_block(t, channel, s.buf, max(t.row_words, 1), 0, 1.0, s.board_type,
                                key if isinstance(key, int) else 0)
        return Data.concat(blocks)

    def values(self, channel):
        """The channel's current values of the last poll (TCurrentValues)."""
        return self._state(channel).values

    def _result(self):
        if len(self._channels) == 1:
            return self.data()
        return {c.channel: self.data(c.channel) for c in self._channels}

    def _stop_and_drain(self, timeout=10.0):
        """After an error or a Ctrl-C: stops the channels and reads what they
        still hold, so that none of it is lost nor left for the next run. A
        further Ctrl-C meanwhile waits for the end of this (at most `timeout`
        seconds); another error ends it."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if not self.stopped:
                    self.stop()
                if self.finished:
                    return
                if not self.poll():
                    time.sleep(self.idle)
            except KeyboardInterrupt:
                continue
            except Exception:
                return

    def wait(self, timeout=None):
        """Reads until every channel has finished; the Data of a one-channel run,
        else {channel: Data}. A KeyboardInterrupt (or any error) stops the
        channels, reads what they still hold (a further Ctrl-C meanwhile waits,
        at most 10 s) and raises with the points read:
        the exception's ``partial`` (what wait() would have returned) and
        ``run`` (this run)."""
        end = None if timeout is None else time.monotonic() + timeout
        try:
            for _ in self:
                if end is not None and time.monotonic() > end:
                    raise TimeoutError("the run has not finished in %s s" % timeout)
            if end is not None and time.monotonic() > end and not self.finished:
                raise TimeoutError("the run has not finished in %s s" % timeout)
        except BaseException as exc:
            self._stop_and_drain()
            try:
                exc.partial = self._result()
                exc.run = self
            except Exception:
                pass
            raise
        return self._result()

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

    A context manager; ``close()`` lets the connection go (again is harmless).
    Several objects on one address in one process share the library's one
    connection (the library answers a second connect with the identifier, and
    the time-out, of the first); the last of them to close disconnects. One
    thread uses an instrument at a time.
    """

    def __init__(self, address, timeout=5):
        if not 0 <= int(timeout) <= 255:
            raise ValueError("the time-out is 0 to 255 seconds")
        self.address = address
        self._conn = None
        self._device = _lib.TDeviceInfos()
        ident = _lib.Integer(-1)
        with _users_lock:
            rc = _lib.lib().OV_Connect(address.encode(), int(timeout), ctypes.byref(ident),
                                       ctypes.byref(self._device))
            if rc == _lib.ERR_COMM_CONNECTIONFAILED and not _looks_like_address(address):
                raise FerroxError(rc, "connect to %s" % address, address,
                                  errors.advice(_lib.ERR_COMM_INVALIDIPADDRESS, address))
            check(rc, "connect to %s" % address, address)
            conn = _connections.get(ident.value)
            if conn is None:
                conn = _connections[ident.value] = _Connection(address, ident.value, int(timeout))
            conn.users += 1
            self._conn = conn
        self.schema = schema.installed()

    def _check(self, rc, context):
        check(rc, context, self.address)

    @property
    def id(self):
        """The library's connection identifier (-1 once closed)."""
        c = self._conn
        return c.id if c is not None else -1

    def _reconnect(self, failed):
        """After -1 on identifier `failed`: disconnect, connect again (unless
        another sharer did already) and warn (ReconnectWarning)."""
        with _users_lock:
            c = self._conn
            if c is None or c.id != failed:
                return
            _connections.pop(failed, None)
            _lib.lib().OV_Disconnect(failed)
            c.id = -1
            ident = _lib.Integer(-1)
            rc = _lib.lib().OV_Connect(c.address.encode(), c.timeout, ctypes.byref(ident),
                                       ctypes.byref(self._device))
            check(rc, "connect again to %s after the link was lost" % c.address, c.address)
            c.id = ident.value
            _connections[c.id] = c
        warnings.warn(ReconnectWarning(
            "lost the link to %s (error -1: %s); connected again"
            % (c.address, _lib.error_text(_lib.ERR_GEN_NOTCONNECTED))), stacklevel=3)

    def close(self):
        with _users_lock:
            c, self._conn = self._conn, None
            if c is not None:
                c.users -= 1
                if c.users == 0 and c.id >= 0:
                    _connections.pop(c.id, None)
                    _lib.lib().OV_Disconnect(c.id)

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
    @_reconnecting
    def info(self):
        sel = _SEL()
        self._check(_lib.lib().OV_GetChannelsPlugged(self.id, sel, _lib.NB_CH),
              "plugged channels of %s" % self.address)
        return Info(self._device, [i + 1 for i in range(_lib.NB_CH) if sel[i]])

    @_reconnecting
    def channel_info(self, channel):
        """The channel's TChannelInfos record."""
        _check_channel(channel)
        ci = _lib.TChannelInfos()
        self._check(_lib.lib().OV_GetChannelInfos(self.id, channel - 1, ctypes.byref(ci)),
              "channel %d" % channel)
        return ci

    @_reconnecting
    def board_type(self, channel):
        _check_channel(channel)
        v = _lib.Cardinal(0)
        self._check(_lib.lib().OV_GetChannelBoardType(self.id, channel - 1, ctypes.byref(v)),
              "board type of channel %d" % channel)
        return v.value

    @_reconnecting
    def current_values(self, channel):
        _check_channel(channel)
        v = _lib.TCurrentValues()
        self._check(_lib.lib().OV_GetCurrentValues(self.id, channel - 1, ctypes.byref(v)),
              "current values of channel %d" % channel)
        return v

    @_reconnecting
    def _load(self, channel, plan):
        """Loads [(technique, records)] as the channel's experiment, the first
        with the first flag, the last with the last flag."""
        lib = _lib.lib()
        if not lib.OV_IsChannelPlugged(self.id, channel - 1):
            raise FerroxError(-3, "load %s on channel %d" % (plan[0][0].name, channel))
        for k, (t, records) in enumerate(plan):
            f = self.schema.file_for(t, self._device.DeviceCode)
            rc = lib.OV_LoadTechnique(self.id, channel - 1, f.encode(),
                                      _lib.ecc_params_arg(records), 1 if k == 0 else 0,
                                      1 if k == len(plan) - 1 else 0, 0)
            self._check(rc, "load %s (%s)%s on channel %d" % (
                t.name, f, ", technique %d of %d," % (k + 1, len(plan)) if len(plan) > 1 else "",
                channel))

    def load(self, channel, technique, **params):
        """Loads a technique with checked parameters, or a sequence of them (a
        list of (technique, {params}) pairs), without starting it."""
        _check_channel(channel)
        self._load(channel, schema.build_sequence(self.schema, _steps_of(technique, params)))

    @_reconnecting
    def _group(self, channels, start):
        for c in channels:
            _check_channel(c)
        lib = _lib.lib()
        if len(channels) == 1:
            f = lib.OV_StartChannel if start else lib.OV_StopChannel
            self._check(f(self.id, channels[0] - 1),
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
        self._check(rc, what + ("; failed: %s" % bad if bad else ""))

    def start_channels(self, channels):
        self._group(_channels_of(channels), True)

    def stop_channels(self, channels):
        self._group(_channels_of(channels), False)

    def stop(self, channels):
        """Stops a channel or a list of channels, whoever started them. What
        they hold stays in them: fetch() reads it."""
        self._group(_channels_of(channels), False)

    # -- whose run a channel holds

    @_reconnecting
    def _get_data(self, channel, buf, infos, values):
        """One OV_GetData of the channel into buf, infos and values."""
        self._check(_lib.lib().OV_GetData(self.id, channel - 1, buf, ctypes.byref(infos),
                                          ctypes.byref(values)), "data of channel %d" % channel)

    @_reconnecting
    def owner(self, channel):
        """The mark of the run the channel holds or last held (a marks.Mark:
        layer, host, pid, run, started), or None when no layer of ours marked it."""
        _check_channel(channel)
        e = _lib.TExperimentInfos()
        self._check(_lib.lib().OV_GetExperimentInfos(self.id, channel - 1, ctypes.byref(e)),
              "experiment information of channel %d" % channel)
        return marks.Mark.parse(e)

    @_reconnecting
    def _set_mark(self, channel, mark):
        self._check(_lib.lib().OV_SetExperimentInfos(self.id, channel - 1, marks.record_for(mark)),
              "mark the run on channel %d" % channel)

    def _busy(self, channel):
        """Whether the channel runs or still holds points."""
        ci = self.channel_info(channel)
        return ci.State != _lib.KOVA_STATE_STOP or ci.MemFilled > 0

    def _loaded_technique(self, channel, index=0):
        """The schema's technique loaded at `index` of the channel's experiment, or None."""
        ti = _lib.TTechniqueInfos()
        if _lib.lib().OV_GetTechniqueInfos(self.id, channel - 1, index, ctypes.byref(ti)) != 0:
            return None
        return self.schema.by_id(ti.Id)

    def _refusal(self, channel, advice):
        ci = self.channel_info(channel)
        t = self._loaded_technique(channel)
        if ci.State != _lib.KOVA_STATE_STOP:
            return ChannelBusy(channel, "running", self.owner(channel), t and t.name,
                               "stop it (Instrument.stop(%d)) and read it (fetch), or %s"
                               % (channel, advice))
        return ChannelBusy(channel, "holds points", self.owner(channel), t and t.name,
                           "read them (Instrument.fetch(%d, out=PATH)), or %s"
                           % (channel, advice))

    def _read_all(self, channel, stopping, timeout=30.0):
        """Every point the channel holds, until it has stopped and its memory is
        empty: a Data per technique of the experiment (by its place in it, so
        a technique that runs twice in a sequence gives two), in the order
        they came."""
        buf, infos, values = _lib.TDataBuffer(), _lib.TDataInfos(), _lib.TCurrentValues()
        board = self.board_type(channel)
        blocks = {}
        end = time.monotonic() + timeout
        while True:
            self._get_data(channel, buf, infos, values)
            rows, cols = infos.NbRaws, infos.NbCols
            if rows > 0 and cols > 0:
                t = self.schema.by_id(infos.TechniqueID) or _Unknown(infos.TechniqueID)
                rows = min(rows, 1000 // cols)
                blocks.setdefault((infos.TechniqueIndex, infos.TechniqueID), []).append(
                    decode_block(t, channel, buf, cols, rows, values.TimeBase, board,
                                 infos.TechniqueIndex))
                continue
            if values.MemFilled == 0 and (stopping or values.State == _lib.KOVA_STATE_STOP):
                break
            if time.monotonic() > end:
                raise TimeoutError("channel %d still holds points after %s s" % (channel, timeout))
            time.sleep(0.02)
        return [Data.concat(b) for b in blocks.values()]

    def _take_over(self, channel, drain_to, several):
        """force=True: stops the channel, drains it (into drain_to, else nowhere)
        and says so; {technique name: points drained}."""
        whose = self.owner(channel)
        if self.channel_info(channel).State != _lib.KOVA_STATE_STOP:
            self.stop(channel)
        got = self._read_all(channel, stopping=True)
        counts = {}
        for d in got:
            counts[d.technique] = counts.get(d.technique, 0) + len(d)
        files = _write_all(got, drain_to, channel if several else None) if drain_to else []
        warnings.warn("channel %d: took over %s; drained %s%s" % (
            channel, whose.describe() if whose else "a run no layer of ours marked",
            ", ".join("%d points of %s" % (n, name) for name, n in counts.items()) or "no point",
            " into " + ", ".join(files) if files else " (discarded)"), TakeOverWarning,
            stacklevel=4)
        return counts

    def fetch(self, channel, out=None, stop=False, timeout=30.0):
        """What the channel holds (after a host crashed, say), with the columns
        of the technique that produced it: a Data, or a SequenceData (one Data
        per technique of the experiment it holds points of, `.index` its place)
        when it holds points of several, or None when it holds none. `out`
        writes it as CSV (several techniques: one file each, named as a run
        names a sequence's, "-<k>-<NAME>" before the extension). A running
        channel is refused unless `stop` (stop it first); resume() follows a
        run to its end instead."""
        _check_channel(channel)
        if self.channel_info(channel).State != _lib.KOVA_STATE_STOP:
            if not stop:
                raise self._refusal(channel, "fetch(%d, stop=True) stops it first, or resume(%d)"
                                    " follows it to its end" % (channel, channel))
            self.stop(channel)
        got = self._read_all(channel, stopping=True, timeout=timeout)
        if out:
            _write_all(got, out, None)
        if not got:
            return None
        return got[0] if len(got) == 1 else SequenceData(channel, got)

    def resume(self, channel, run_id=None, force=False):
        """Takes back a run of this program after a restart: a Run (started)
        that reads the channel until the run ends, and marks the channel as
        this process's. The channel's mark must be of this host and of a
        process that is gone (or this one), or carry `run_id`; `force` takes
        any (else ChannelBusy). A run of ours that has ended gives a Run that
        reads what is left and finishes."""
        _check_channel(channel)
        mark = self.owner(channel)
        ours = mark is not None and (
            mark.run == run_id if run_id else
            mark.this_host and (mark.this_process or mark.alive is False))
        if not (ours or force):
            if not self._busy(channel):
                raise ChannelBusy(channel, "free", mark, None, "nothing to take back: it is "
                                  "free for a new run")
            raise self._refusal(channel, "resume(%d, run_id=ID) names your run, force=True "
                                "takes any" % channel)
        n = max(self.channel_info(channel).NbOfTechniques, 1)
        techniques = [self._loaded_technique(channel, k) for k in range(n)]
        if None in techniques:
            raise ValueError("channel %d: its technique is not one of the schema" % channel)
        mark = marks.mine(mark.run if mark else None)
        self._set_mark(channel, mark)
        return Run(self, None, follow=(channel, techniques, mark))

    def start(self, channel, technique=None, force=False, drain_to=None, **params):
        """Loads and starts; returns the Run.

        ``start(1, "CV", Scan_rate=0.1)`` runs one channel; several at once take
        a dict ``{channel: (technique, {params})}`` or a list of
        ``(channel, technique, {params})``. A sequence of techniques, run one
        after the other in the channel's experiment (LOOP jumps back), is a
        list of (technique, {params}) pairs in place of the technique:
        ``start(1, [("OCV", {"Rest_time_T": 10}), ("CV", {})])``,
        ``{1: [("OCV", {}), ("CV", {})]}``, ``[(1, [("OCV", {}), ("CV", {})])]``.

        A channel that runs or still holds points is refused (ChannelBusy,
        before anything is sent) unless `force`: then it is stopped and what it
        holds is drained into `drain_to` (CSV, with the header of the technique
        that produced it; "-chN" before the extension for several channels) or
        discarded, with a TakeOverWarning that says how many points of which
        technique; ``Run.drained`` has the counts. The run marks its channels
        (owner()).
        """
        if isinstance(channel, dict):
            m = [(c, _steps_of(tp)) for c, tp in channel.items()]
        elif isinstance(channel, (list, tuple)):
            m = [(x[0], _steps_of(x[1], x[2] if len(x) > 2 else None)) for x in channel]
        else:
            if technique is None:
                raise ValueError("name the technique")
            m = [(channel, _steps_of(technique, params))]
        return Run(self, m, force=force, drain_to=drain_to).start()

    def run(self, channel, technique=None, timeout=None, force=False, drain_to=None, **params):
        """Loads, starts and reads until the end; the Data (a SequenceData for a
        sequence; a dict of them by channel for several channels). Ctrl-C
        (KeyboardInterrupt) stops the channels and the exception carries the
        points read (``exc.partial``). `force` and `drain_to` as start()."""
        return self.start(channel, technique, force, drain_to, **params).wait(timeout)

    @_reconnecting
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
        self._check(rc, "load firmware into channels %s" % list(channels))
        return out


def connect(address, timeout=5):
    """An Instrument connected to `address` (e.g. "127.0.0.2")."""
    return Instrument(address, timeout)


def load_firmware(address, channels=None, timeout=5, **kw):
    """Connects, loads the channel firmware (Instrument.load_firmware) and disconnects."""
    with Instrument(address, timeout) as box:
        return box.load_firmware(channels, **kw)
