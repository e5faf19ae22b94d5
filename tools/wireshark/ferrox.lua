-- Wireshark dissector for the Ferrox instrument link: the three TCP ports of
-- an instrument's communication board (23456, 23457, 23458).
--
-- Use: copy into ~/.local/lib/wireshark/plugins/, or run
--   tshark -X lua_script:tools/wireshark/ferrox.lua -r capture.pcapng
--
-- Every message starts with "ORC Cmde", a 16-bit command code and the 16-bit
-- size of the whole message; the dissector reassembles messages across TCP
-- segments and splits several messages in one segment.
--
-- Byte order: numbers travel in the board's order. The board tells it in
-- its controller-type record (processor code 9200: little-endian, anything
-- else: big-endian); the order learned there holds for every later message
-- to or from the same board address, on all three links. Until then the
-- library's own rule applies: its first request goes big-endian, and a
-- controller-type message whose size reads 260 in little-endian order is
-- little-endian. A capture that starts after the controller-type exchange
-- gets the order guessed from the first message whose command code or size
-- reads right in one order only (shown as "guessed").
--
-- The name tables below are checked against wire/UProtocol.h and
-- wire/UKernelCodes.h by tests/wireshark/test_dissector.py: change them
-- together.

local ferrox = Proto("ferrox", "Ferrox instrument link")

local PORTS = { [23456] = 1, [23457] = 2, [23458] = 3 }
local ID = "ORC Cmde"
local HEADER_SIZE = 12
local MAX_MSG_SIZE = 4368
local CPU_LITTLE_ENDIAN = 9200
local CTRL_TYPE_MSG_SIZE = 260
local PLAIN_CMDE_SIZE = 14
local CMDE_CONTROLER_TYPE = 0
local DEVICE_CELLA = 26
local NB_CH = 16
local WORDS_SHOWN = 64

-- BEGIN CMDE_NAMES (CMDE_* in wire/UProtocol.h)
local cmde_names = {
    [0x00] = "CONTROLER_TYPE",
    [0x19] = "MSG",
    [0x1C] = "TEST_CONN",
    [0x1E] = "STOPPING_CONN",
    [0x2A] = "HT_DISPLAY_ON",
    [0x2B] = "HT_DISPLAY_OFF",
    [0x40] = "ALLOC_MEM_VM42",
    [0x41] = "SEND_TO_VM42",
    [0x42] = "SEND_TO_DSP",
    [0x43] = "GET_CHANNELS_LOAD",
    [0x44] = "DLL_MSG",
    [0x64] = "DLL_MSG_GROUP",
    [0x69] = "DLL_VME_COMM_ON",
    [0x6A] = "DLL_VME_COMM_OFF",
    [0x6B] = "DATA_READY",
    [0x73] = "DEBUG_MSG2",
    [0x85] = "UNBLOCK_SOCK2",
    [0x89] = "CHL_ID",
    [0x95] = "DLL_RCVT_MSG",
    [0x97] = "CONTROLER_TYPE3",
    [0x9B] = "DLL_MSG_GROUP_UNIT",
    [0xB9] = "READ_VME",
    [0xBA] = "LOAD_ZYNQ",
    [0xFFFF] = "NONE",
}
-- END CMDE_NAMES

-- BEGIN RESP_NAMES (RESP_* in wire/UProtocol.h)
local resp_names = {
    [0] = "OK",
    [1] = "ERROR",
    [2] = "DELAY",
    [3] = "ERROR2",
}
-- END RESP_NAMES

-- BEGIN KERNEL_NAMES (CMD_KERNEL_* in wire/UKernelCodes.h)
local kernel_names = {
    [1] = "MEMORY_LOAD",
    [2] = "XILINX_LOAD",
    [4] = "GET_XILINX_VERSION",
    [5] = "GET_FIMRWARE_VERSION",
    [6] = "START_PROTOCOL",
    [7] = "STOP_PROTOCOL",
    [8] = "SET_CH_INFOS",
    [9] = "GET_HARDSETTINGS",
    [10] = "GET_CH_INFOS",
    [16] = "LOAD_PROTOCOL",
    [17] = "MAKE_PROTOCOL",
    [18] = "GET_DATA",
    [19] = "READ_PARAMS",
    [20] = "UPDATE_PARAMS",
    [23] = "INIT",
    [24] = "GET_MESSAGE",
    [25] = "GET_OPT_ERR",
    [73] = "FETCH_EPROM",
    [1000] = "SET_HARDCONF",
    [1001] = "GET_HARDCONF",
    [0xEEEE] = "LATTICE_LOAD",
}
-- END KERNEL_NAMES

-- Codes whose board answer is a plain acknowledgement (header, channel,
-- response word): every code but those with an answer form of their own.
local own_answer_form = {
    [0x00] = true, [0x19] = true, [0x43] = true, [0x44] = true, [0x64] = true,
    [0x73] = true, [0x89] = true, [0x95] = true, [0x9B] = true, [0xB9] = true,
}

local f = ferrox.fields
f.id = ProtoField.string("ferrox.id", "Identifier")
f.cmde = ProtoField.uint16("ferrox.cmde", "Command", base.HEX, cmde_names)
f.cmde_name = ProtoField.string("ferrox.cmde_name", "Command name")
f.size = ProtoField.uint16("ferrox.size", "Size", base.DEC)
f.channel = ProtoField.uint16("ferrox.channel", "Channel (0-based)", base.DEC)
f.link = ProtoField.uint8("ferrox.link", "Link", base.DEC)
f.direction = ProtoField.string("ferrox.direction", "Direction")
f.order = ProtoField.string("ferrox.order", "Byte order")
f.resp = ProtoField.uint16("ferrox.resp", "Response", base.DEC, resp_names)
f.resp_name = ProtoField.string("ferrox.resp_name", "Response name")
f.skipped = ProtoField.bytes("ferrox.skipped", "Bytes before an identifier")
f.payload = ProtoField.bytes("ferrox.payload", "Payload")
-- controller-type record
f.ct_nbch = ProtoField.uint16("ferrox.ct.nbch", "Channels", base.DEC)
f.ct_dtorca = ProtoField.uint16("ferrox.ct.dtorca", "DtORCA", base.DEC)
f.ct_bufsize = ProtoField.uint32("ferrox.ct.buf_size", "Buffer size", base.DEC)
f.ct_version = ProtoField.uint16("ferrox.ct.rcvt_version", "Board firmware version (x100)", base.DEC)
f.ct_date = ProtoField.string("ferrox.ct.rcvt_date", "Board firmware date")
f.ct_plugged = ProtoField.bytes("ferrox.ct.plugged", "Plugged (per slot)")
f.ct_standard = ProtoField.uint8("ferrox.ct.standard", "Standard", base.DEC)
f.ct_ht = ProtoField.uint8("ferrox.ct.ht_display_on", "Display on", base.DEC)
f.ct_cpu = ProtoField.uint32("ferrox.ct.cpu", "Processor code", base.DEC)
f.ct_ram = ProtoField.uint8("ferrox.ct.ram_size", "RAM size", base.DEC)
f.ct_tempconf = ProtoField.uint8("ferrox.ct.temp_conf_done", "Temperature configuration done", base.DEC)
f.ct_socknb = ProtoField.uint8("ferrox.ct.sock_nb", "Computers connected", base.DEC)
f.ct_device = ProtoField.uint8("ferrox.ct.device", "Device code (as sent)", base.DEC)
f.ct_msgform = ProtoField.string("ferrox.ct.msg_form", "Channel message form")
-- channel command
f.dll_error = ProtoField.int16("ferrox.dll.error", "Error code", base.DEC)
f.dll_channel = ProtoField.uint32("ferrox.dll.channel", "Channel (0-based)", base.DEC)
f.dll_count = ProtoField.uint32("ferrox.dll.count", "Data words", base.DEC)
f.dll_form = ProtoField.string("ferrox.dll.form", "Message form")
f.kernel = ProtoField.uint32("ferrox.kernel.cmd", "Kernel command", base.DEC, kernel_names)
f.kernel_answer = ProtoField.uint32("ferrox.kernel.answer_to", "Answer to kernel command", base.DEC,
                                   kernel_names)
f.kernel_name = ProtoField.string("ferrox.kernel.name", "Kernel command name")
f.word = ProtoField.uint32("ferrox.word", "Word", base.HEX)
-- group command
f.grp_entry = ProtoField.string("ferrox.grp.entry", "Channel entry")
f.grp_selected = ProtoField.string("ferrox.grp.selected", "Selected channels (0-based)")
f.grp_count = ProtoField.uint16("ferrox.grp.count", "Data words", base.DEC)
-- board message
f.msg_errcmde = ProtoField.uint16("ferrox.msg.errcmde", "Concerns command", base.HEX, cmde_names)
f.msg_text = ProtoField.string("ferrox.msg.text", "Text")
-- register read
f.vme_chl = ProtoField.uint16("ferrox.vme.chl", "Register channel", base.DEC)
f.vme_addr = ProtoField.uint16("ferrox.vme.addr", "Register address", base.HEX)
f.vme_val = ProtoField.uint16("ferrox.vme.val", "Register value", base.HEX)

local ef_bad = ProtoExpert.new("ferrox.bad", "Malformed Ferrox message", expert.group.MALFORMED,
                               expert.severity.ERROR)
local ef_resp = ProtoExpert.new("ferrox.resp_error", "Board refused the command",
                                expert.group.RESPONSE_CODE, expert.severity.WARN)
ferrox.experts = { ef_bad, ef_resp }

-- Per board address: { ov = little-endian?, newform = newer message forms?,
-- learned = from a controller-type record? }. Per message (frame and offset)
-- the state used on the first pass, so that later passes agree with it.
local boards = {}
local seen = {}
-- Kernel command of the request awaiting its answer, per board, link and
-- channel; and the command each answer (frame and offset) answered.
local pending = {}
local answered = {}

function ferrox.init()
    boards = {}
    seen = {}
    pending = {}
    answered = {}
end

local function board_key(pinfo)
    if PORTS[pinfo.src_port] then return tostring(pinfo.src) end
    return tostring(pinfo.dst)
end

local function board_state(pinfo)
    local k = board_key(pinfo)
    local s = boards[k]
    if s == nil then
        s = { ov = false, newform = nil, learned = false, guessed = false }
        boards[k] = s
    end
    return s
end

local function u16(tvb, off, ov)
    if ov then return tvb(off, 2):le_uint() end
    return tvb(off, 2):uint()
end

local function u32(tvb, off, ov)
    if ov then return tvb(off, 4):le_uint() end
    return tvb(off, 4):uint()
end

local function add(tree, field, range, ov)
    if ov then return tree:add_le(field, range) end
    return tree:add(field, range)
end

local function plausible(size)
    return size >= HEADER_SIZE and size <= MAX_MSG_SIZE
end

-- The order the header of the message at `off` is read in: the board's,
-- except a controller-type message whose size reads 260 little-endian.
-- The identification request, which the library sends before it knows the
-- board, is big-endian; a board answering in the other order is recognised
-- by its size as well.
local function header_order(tvb, off, s)
    if tvb(off + 8, 2):uint() == CMDE_CONTROLER_TYPE then
        local be, le = tvb(off + 10, 2):uint(), tvb(off + 10, 2):le_uint()
        if le == CTRL_TYPE_MSG_SIZE then return true end
        if be == PLAIN_CMDE_SIZE or be == CTRL_TYPE_MSG_SIZE then return false end
        if le == PLAIN_CMDE_SIZE then return true end
    end
    return s.ov
end

-- A new identification request starts the board's state afresh, as the
-- library does with each connection.
local function is_ident_request(tvb, off, pinfo)
    return PORTS[pinfo.dst_port] ~= nil and tvb(off + 8, 2):uint() == CMDE_CONTROLER_TYPE and
               tvb(off + 10, 2):uint() == PLAIN_CMDE_SIZE
end

-- The state a message is read with: on the first pass the board's current
-- state, remembered under `key` so that later passes read it alike.
local function state_for(pinfo, key)
    local used = seen[key]
    if used == nil then
        local s = board_state(pinfo)
        used = { ov = s.ov, newform = s.newform, learned = s.learned, guessed = s.guessed }
        seen[key] = used
    end
    return used
end

-- Length of the message at `offset`, for dissect_tcp_pdus. Bytes before an
-- identifier form a message of their own (shown as skipped).
local function pdu_len(tvb, pinfo, offset)
    local avail = tvb:len() - offset
    if avail < HEADER_SIZE and tvb(offset, math.min(avail, 8)):string() ==
        ID:sub(1, math.min(avail, 8)) then
        return HEADER_SIZE  -- the start of a header: wait for the rest of it
    end
    if avail >= HEADER_SIZE and tvb(offset, 8):string() == ID then
        local s = board_state(pinfo)
        if not pinfo.visited and is_ident_request(tvb, offset, pinfo) then
            s.ov, s.newform, s.learned, s.guessed = false, nil, false, false
        end
        local used = state_for(pinfo, "L" .. pinfo.number .. ":" .. tvb:offset() + offset)
        local ov = header_order(tvb, offset, used)
        local size = u16(tvb, offset + 10, ov)
        if not used.learned and not pinfo.visited then
            -- No record seen: the other order when it alone gives a known
            -- command code or a possible size.
            local other = u16(tvb, offset + 10, not ov)
            local code, other_code = u16(tvb, offset + 8, ov), u16(tvb, offset + 8, not ov)
            if plausible(other) and ((cmde_names[code] == nil and cmde_names[other_code] ~= nil) or
                                     not plausible(size)) then
                s.ov = not ov
                s.guessed = true
                used.ov, used.guessed = s.ov, true
                size = other
            end
        end
        if plausible(size) then return size end
        return HEADER_SIZE  -- header dropped as the library drops it
    end
    -- Skip up to the next identifier, or up to a start of one at the end.
    local bytes = tvb(offset, avail):raw()
    local at = bytes:find(ID, 2, true)
    if at then return at - 1 end
    for keep = math.min(7, avail - 1), 1, -1 do
        if bytes:sub(-keep) == ID:sub(1, keep) then return avail - keep end
    end
    return avail
end

local function order_text(ov, s)
    local t = ov and "little-endian" or "big-endian"
    if s.learned then
        t = t .. " (from the controller-type record)"
    elseif s.guessed then
        t = t .. " (guessed from the message size)"
    else
        t = t .. " (before the controller-type record)"
    end
    return t
end

local function add_words(tree, tvb, at, n, ov)
    local shown = math.min(n, WORDS_SHOWN)
    for i = 0, shown - 1 do
        add(tree, f.word, tvb(at + 4 * i, 4), ov):prepend_text("[" .. i .. "] ")
    end
    if n > shown then tree:add(tvb(at + 4 * shown, 4 * (n - shown)), (n - shown) .. " more words") end
end

-- The kernel command of a channel message: word 0 of a request; an answer
-- is matched to the last request on the same link and channel (one command
-- at a time on a link) and shows the command it answers.
local function add_kernel(tree, tvb, at, n, ov, ctx)
    if not ctx.from_board then
        if n < 1 then return nil end
        local code = u32(tvb, at, ov)
        add(tree, f.kernel, tvb(at, 4), ov)
        if not ctx.pinfo.visited then pending[ctx.pending_key] = code end
        local name = kernel_names[code] or ("kernel " .. code)
        tree:add(f.kernel_name, tvb(at, 4), name):set_generated()
        return name
    end
    local code = answered[ctx.key]
    if code == nil and not ctx.pinfo.visited then
        code = pending[ctx.pending_key] or false
        pending[ctx.pending_key] = nil
        answered[ctx.key] = code
    end
    if not code then return nil end
    tree:add(f.kernel_answer, code):set_generated()
    local name = kernel_names[code] or ("kernel " .. code)
    tree:add(f.kernel_name, name):set_generated()
    return "answer to " .. name
end

-- Channel command message; returns a summary for the Info column.
local function dissect_dll(tvb, tree, size, ov, s, ctx)
    local newform = s.newform
    if newform == nil then
        -- Unknown board: the form whose word count matches the size.
        if size >= 24 and 24 + 4 * u32(tvb, 20, ov) == size then
            newform = true
        elseif size >= 22 and 22 + 4 * u32(tvb, 18, ov) == size then
            newform = false
        else
            newform = true
        end
    end
    local header = newform and 24 or 22
    if size < header then return nil end
    tree:add(f.dll_form, newform and "TDllMsg (24-byte header)" or "TDllMsgv8xx (22-byte header)")
        :set_generated()
    add(tree, f.dll_error, tvb(12, 2), ov)
    local p = newform and 16 or 14
    local ch = u32(tvb, p, ov)
    add(tree, f.dll_channel, tvb(p, 4), ov)
    local n = u32(tvb, p + 4, ov)
    add(tree, f.dll_count, tvb(p + 4, 4), ov)
    local held = math.floor((size - header) / 4)
    if n > held then n = held end
    ctx.pending_key = ctx.pending_key .. ":" .. ch
    local name = add_kernel(tree, tvb, header, n, ov, ctx)
    add_words(tree, tvb, header, n, ov)
    return "ch " .. ch .. (name and (" " .. name) or "")
end

local function dissect_group(tvb, tree, size, ov, s, ctx)
    local newform = s.newform
    if newform == nil then newform = (size >= 144) end
    local header = newform and 144 or 110
    local entry = newform and 8 or 6
    if size < header then return nil end
    local selected = {}
    for i = 0, NB_CH - 1 do
        local e = 12 + entry * i
        local fo = e + (newform and 4 or 2)
        local sel = tvb(e, 1):uint()
        if sel ~= 0 then
            selected[#selected + 1] = tostring(i)
            local len = u16(tvb, fo, ov)
            local err = u16(tvb, fo + 2, ov)
            if err >= 0x8000 then err = err - 0x10000 end
            tree:add(f.grp_entry, tvb(e, entry),
                     string.format("channel %d: selected, %d words, error %d", i, len, err))
        end
    end
    local sel_text = table.concat(selected, ",")
    tree:add(f.grp_selected, sel_text):set_generated()
    local cp = 12 + entry * NB_CH
    local n = u16(tvb, cp, ov)
    add(tree, f.grp_count, tvb(cp, 2), ov)
    local held = math.floor((size - header) / 4)
    if n > held then n = held end
    ctx.pending_key = ctx.pending_key .. ":group"
    local name = add_kernel(tree, tvb, header, n, ov, ctx)
    add_words(tree, tvb, header, n, ov)
    return "ch " .. sel_text .. (name and (" " .. name) or "")
end

local function dissect_ctrl_type(tvb, tree, size, s, pinfo, first_pass)
    if size < CTRL_TYPE_MSG_SIZE then return nil end
    local r = 8
    local ov = tvb(r + 244, 4):le_uint() == CPU_LITTLE_ENDIAN
    add(tree, f.ct_nbch, tvb(r + 4, 2), ov)
    add(tree, f.ct_dtorca, tvb(r + 6, 2), ov)
    add(tree, f.ct_bufsize, tvb(r + 8, 4), ov)
    local version = u16(tvb, r + 12, ov)
    add(tree, f.ct_version, tvb(r + 12, 2), ov)
    tree:add(f.ct_date, tvb(r + 14, 4), string.format("%04d-%02d-%02d", u16(tvb, r + 14, ov),
                                                      tvb(r + 16, 1):uint(), tvb(r + 17, 1):uint()))
    tree:add(f.ct_plugged, tvb(r + 194, 16))
    tree:add(f.ct_standard, tvb(r + 242, 1))
    tree:add(f.ct_ht, tvb(r + 243, 1))
    add(tree, f.ct_cpu, tvb(r + 244, 4), ov)
    tree:add(f.ct_ram, tvb(r + 248, 1))
    tree:add(f.ct_tempconf, tvb(r + 249, 1))
    tree:add(f.ct_socknb, tvb(r + 250, 1))
    local device = tvb(r + 251, 1):uint()
    tree:add(f.ct_device, tvb(r + 251, 1))
    local newform = version >= 900 or device == DEVICE_CELLA
    tree:add(f.ct_msgform, newform and "newer (version 9.00 or more, or device 26)" or
                               "older (before 9.00)"):set_generated()
    if first_pass then
        s.ov = ov
        s.newform = newform
        s.learned = true
    end
    return string.format("version %d.%02d, %s board", math.floor(version / 100), version % 100,
                         ov and "little-endian" or "big-endian")
end

local info_frame = nil

local function dissect_msg(tvb, pinfo, tree)
    local size = tvb:len()
    local link = PORTS[pinfo.dst_port] or PORTS[pinfo.src_port]
    local from_board = PORTS[pinfo.src_port] ~= nil
    local s = board_state(pinfo)
    local key = "M" .. pinfo.number .. ":" .. tvb:offset()
    local first_pass = not pinfo.visited
    local used = state_for(pinfo, key)

    pinfo.cols.protocol = "Ferrox"
    local summary
    if size < HEADER_SIZE or tvb(0, 8):string() ~= ID then
        local t = tree:add(ferrox, tvb(), "Ferrox: bytes before an identifier")
        t:add(f.skipped, tvb())
        summary = "skipped " .. size .. " bytes"
    else
        local ov = header_order(tvb, 0, used)
        local code = u16(tvb, 8, ov)
        local msgsize = u16(tvb, 10, ov)
        local cname = cmde_names[code] or string.format("0x%02X", code)
        local t = tree:add(ferrox, tvb(), "Ferrox " .. cname)
        t:add(f.link, link):set_generated()
        t:add(f.direction, from_board and "board to host" or "host to board"):set_generated()
        if code == CMDE_CONTROLER_TYPE and from_board and size >= CTRL_TYPE_MSG_SIZE then
            local rec_ov = tvb(8 + 244, 4):le_uint() == CPU_LITTLE_ENDIAN
            t:add(f.order, (rec_ov and "little-endian" or "big-endian") ..
                               " (from the controller-type record)"):set_generated()
        else
            t:add(f.order, order_text(ov, used)):set_generated()
        end
        t:add(f.id, tvb(0, 8))
        add(t, f.cmde, tvb(8, 2), ov)
        t:add(f.cmde_name, tvb(8, 2), cname):set_generated()
        local si = add(t, f.size, tvb(10, 2), ov)
        if not plausible(msgsize) then
            si:add_proto_expert_info(ef_bad, "size outside 12..4368: header dropped")
        end
        summary = cname
        local ctx = { pinfo = pinfo, from_board = from_board, key = key,
                      pending_key = board_key(pinfo) .. ":" .. link }
        local extra
        if code == 0x00 then
            if from_board then
                extra = dissect_ctrl_type(tvb, t, size, s, pinfo, first_pass)
            elseif size >= 14 then
                add(t, f.channel, tvb(12, 2), ov)
            end
        elseif code == 0x44 then
            extra = dissect_dll(tvb, t, size, ov, used, ctx)
        elseif code == 0x64 or code == 0x9B then
            extra = dissect_group(tvb, t, size, ov, used, ctx)
        elseif code == 0x19 and size >= 16 then
            add(t, f.channel, tvb(12, 2), ov)
            -- Always big-endian; a non-zero code makes the message an error
            -- acknowledgement of that command.
            local ei = t:add(f.msg_errcmde, tvb(14, 2))
            if tvb(14, 2):uint() ~= 0 then ei:add_proto_expert_info(ef_resp) end
            if size > 16 then t:add(f.msg_text, tvb(16, size - 16)) end
            extra = string.format("ch %d about %s", u16(tvb, 12, ov),
                                  cmde_names[tvb(14, 2):uint()] or tostring(tvb(14, 2):uint()))
        elseif code == 0xB9 and from_board and size >= 18 then
            add(t, f.vme_chl, tvb(12, 2), ov)
            add(t, f.vme_addr, tvb(14, 2), ov)
            add(t, f.vme_val, tvb(16, 2), ov)
        elseif code == 0x89 and size >= 16 then
            add(t, f.channel, tvb(12, 2), ov)
            t:add(f.payload, tvb(16, size - 16))
            extra = "ch " .. u16(tvb, 12, ov)
        elseif code == 0x95 or code == 0x73 or code == 0xB9 or code == 0x43 then
            if size > HEADER_SIZE then t:add(f.payload, tvb(HEADER_SIZE, size - HEADER_SIZE)) end
        else
            if size >= 14 then
                add(t, f.channel, tvb(12, 2), ov)
                extra = "ch " .. u16(tvb, 12, ov)
            end
            if from_board and not own_answer_form[code] and size >= 16 then
                local resp = u16(tvb, 14, ov)
                local ri = add(t, f.resp, tvb(14, 2), ov)
                t:add(f.resp_name, tvb(14, 2), resp_names[resp] or tostring(resp)):set_generated()
                if resp ~= 0 then ri:add_proto_expert_info(ef_resp) end
                extra = (extra and (extra .. " ") or "") .. "ack " .. (resp_names[resp] or resp)
                if size > 16 then t:add(f.payload, tvb(16, size - 16)) end
            end
        end
        if extra then summary = summary .. " " .. extra end
        summary = "link" .. link .. (from_board and " < " or " > ") .. summary
    end
    if info_frame ~= pinfo.number then
        pinfo.cols.info:clear_fence()
        pinfo.cols.info = summary
        info_frame = pinfo.number
    else
        pinfo.cols.info:append(" | " .. summary)
    end
    return size
end

function ferrox.dissector(tvb, pinfo, tree)
    -- One byte is enough to tell an identifier from stray bytes.
    dissect_tcp_pdus(tvb, tree, 1, pdu_len, dissect_msg, true)
    return tvb:len()
end

local tcp_port = DissectorTable.get("tcp.port")
for port, _ in pairs(PORTS) do tcp_port:add(port, ferrox) end
