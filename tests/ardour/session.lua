-- Run by ardour7-lua: arg[1] is the session folder to create.
local folder = assert(arg[1], "no session folder")
assert(AudioEngine:set_backend("None (Dummy)", "", ""), "no dummy backend")
assert(create_session(folder, "session", 48000), "no session")

local track = Session:new_audio_track(2, 2, nil, 1, "Clipped", ARDOUR.PresentationInfo.max_order,
    ARDOUR.TrackMode.Normal, true):front()
assert(track:n_inputs():n_audio() == 2, "not a stereo track")

local plugin = ARDOUR.LuaAPI.new_plugin(Session, "Ombrix", ARDOUR.PluginType.VST3, "")
assert(not plugin:isnil(), "Ombrix is not among Ardour's plug-ins")
assert(track:add_processor_by_index(plugin, 0, nil, true), "Ombrix could not be inserted")
local insert = plugin:to_insert()
assert(insert:plugin(0):name() == "Ombrix" and insert:plugin(0):maker() == "Vumo Audio")

-- 4776 samples at 48 kHz.
local latency = plugin:signal_latency()
print("ombrix: latency " .. latency)
assert(latency == 4776, "latency " .. latency)

-- Normalised values: 0.75 is -6 dB on the -24 to 0 dB range.
assert(ARDOUR.LuaAPI.set_processor_param(plugin, 0, 0.75), "output not set")
assert(ARDOUR.LuaAPI.set_processor_param(plugin, 1, 1.0), "bypass not set")
local output = ARDOUR.LuaAPI.get_processor_param(plugin, 0, true)
local bypass = ARDOUR.LuaAPI.get_processor_param(plugin, 1, true)
print("ombrix: output " .. output .. ", bypass " .. bypass)
assert(output == 0.75 and bypass == 1.0)

-- Let the engine run a few cycles so the changes reach the processor, then save.
ARDOUR.LuaAPI.usleep(500000)
assert(Session:save_state("", false, false, false, false, false) == 0, "session not saved")
close_session()
print("ombrix: done")
