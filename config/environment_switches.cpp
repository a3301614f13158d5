/*
 * Holds a constant table that documents environment variables, with a lookup by name and a printer
 * for the help text. Nothing here reads the environment: a row is a name and a sentence, so adding
 * one makes the variable known to the lookup and the printout but gives it no effect, and changing
 * a default in a summary changes no behaviour. The lookup and the printer both walk the same rows
 * from top to bottom, so row order decides the printed order and which row answers for a repeated
 * name. The table is constant and shared, and no set-up call is needed before using it.
 */
#include "config/environment_switches.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace LumivaneV4 {

// A switch is on when set, not empty and not beginning with '0', unless its
// line says otherwise; numbers take the leading decimal number.
const EnvironmentSwitch kEnvironmentSwitches[] = {
    // Kind of run and start-up.
    {"PSX_HEADLESS", "no window; software surfaces only, no launcher"},
    {"PSX_HIDDEN_WINDOW", "create the game window hidden (never interactive)"},
    {"PSX_NO_LAUNCHER", "set (even empty): start without the launcher unless an option decides"},
    {"TOLVIK_LAUNCHER_PREGAME", "written as 1 by --launcher for the launcher"},
    {"PSX_LAUNCHER_BOOT_TIMING", "print boot-timing marks on standard error (else KVT_BOOT_TIMING)"},
    {"KVT_BOOT_TIMING", "the same as PSX_LAUNCHER_BOOT_TIMING when that is unset"},
    {"APPIMAGE", "when set, the program's folder is taken from it"},
    {"PSX_EXIT_AFTER_FRAMES", "end the run after this many frames, leaving a picture of the last one"},
    {"PSX_EXIT_AFTER_MS", "end the run after this many wall-clock milliseconds"},
    {"PSX_EXIT_SHOT", "where PSX_EXIT_AFTER_FRAMES writes its picture (default psx_present_shot.png)"},
    {"PSX_EXIT_HALT", "halt for inspection when the guest scheduler returns"},

    // Debug server.
    {"PSX_DISPLAY_RING", "the debug server keeps VRAM of the last 64 frames unless the first character is 0"},
    {"PSX_PRESENT_IMAGE_RING", "thumbnails of presented frames are kept unless the first character is 0"},
    {"PSX_DEBUG_FMV_QUIET", "movies may pause the frame history unless the first character is 0"},

    // Game description overrides.
    {"PSX_IDLE_SKIP", "idle skipping on exactly when the first character is 1"},
    {"PSX_IDLE_SKIP_EXT", "idle skipping of store-counter loops on exactly when the first character is 1"},
    {"PSX_WAIT_LOOP_SKIP", "wait loops that only read are fast-forwarded unless the first character is 0"},
    {"PSX_GCS_BATCH", "batch guest-cycle-scale charges: on exactly when the first character is 1"},
    {"PSX_GUEST_CYCLE_SCALE", "a positive integer replaces the guest cycle scale"},
    {"PSX_GL_FORCE_CPU_PRESENT", "present the OpenGL picture through the CPU path"},
    {"PSX_OVERLAY_REGION_FLOOR", "a number above 0xFFFF replaces the overlay region floor"},

    // Session settings (the last layer over game.toml, settings.toml and the command line).
    {"PSX_GTE_FOV_SCALE", "projection scale, a number in (0, 8]; above 1 widens the view"},
    {"PSX_LOW_LATENCY_INPUT", "number: non-zero samples input again just before present"},
    {"PSX_VSYNC", "number: 0 off, 1 on, -1 adaptive, 2 variable refresh"},
    {"PSX_SMOOTH_60FPS", "number: non-zero turns smooth 60 fps presentation on"},
    {"PSX_FRAME_INTERPOLATION", "number: non-zero turns frame interpolation on"},
    {"PSX_FRAME_INTERPOLATION_FPS", "interpolation rate: 0 (the display's) or 90 and above"},
    {"PSX_INTERNAL_RESOLUTION", "native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, 1x..32x or a number of lines"},
    {"PSX_SUPERSAMPLE", "supersampling factor 1.0..4.0"},
    {"PSX_AA_MODE", "post antialiasing: off, fxaa or fxaa_hq"},
    {"PSX_DYNRES", "dynamic resolution"},
    {"PSX_DYNRES_MIN", "dynamic-resolution floor, as PSX_INTERNAL_RESOLUTION"},
    {"PSX_TEXTURE_FILTER", "number: texture filter (0 nearest)"},
    {"PSX_PGXP_DEPTH", "PGXP depth buffer"},
    {"PSX_PGXP_COLOR", "PGXP colour correction"},
    {"PSX_PGXP_SEAM", "number: PGXP seam mode (0 off, 1 fine, 2 wide)"},
    {"PSX_FMV_CHROMA", "movie chroma smoothing"},
    {"PSX_FMV_CROP", "crop movies to the picture"},
    {"PSX_GPU_DRAW_TIMING", "GPU draw-time model (the GPU also reads it at power-on)"},
    {"PSX_TEXTURE_LOD", "number: texture mipmaps (0 off, 1 on)"},
    {"PSX_ANISO", "number: anisotropic filtering level"},
    {"PSX_ACCURATE_BLENDING", "accurate blending"},
    {"PSX_DITHERING", "number: dithering (0 off, 1 on, 2 fine)"},
    {"PSX_PGXP_DEPTH_THRESHOLD", "number: PGXP depth threshold"},
    {"PSX_GL_TEXWIN_BATCH", "texture-window batching of the OpenGL renderer"},
    {"PSX_GL_MAX_DIM", "number: lowers the OpenGL device's largest surface dimension"},
    {"PSX_GL_VRAM_BUDGET_MB", "MiB the OpenGL surfaces may take (default 2048, 0: no budget)"},
    {"PSX_GL_HIRES_WINDOW", "1: force the OpenGL high-resolution window; 0: forbid it"},
    {"PSX_GL_PBO_UPLOAD", "upload VRAM to OpenGL through a pixel buffer"},
    {"PSX_RUNTIME_PERF_DIAG", "count and time the OpenGL renderer's VRAM uploads"},
    {"PSX_RENDER_THREAD", "OpenGL render thread"},
    {"PSX_PRESENT_THREAD", "present thread"},
    {"PSX_PRESENT_THREAD_SLOTS", "number of present-thread slots (below 1: 3)"},
    {"PSX_FRAME_GEN", "frame generation"},
    {"PSX_FRAME_GEN_METHOD", "frame generation method: redraw or reprojection"},
    {"PSX_RENDER_THREAD_FRAMES", "render-thread frames in flight (below 1: 2)"},
    {"PSX_SCANLINES", "scanlines"},
    {"PSX_SCANLINE_STRENGTH", "scanline strength 0..1"},
    {"PSX_BIOS_HLE", "serve BIOS kernel calls at high level"},
    {"PSX_BIOS_HLE_KEEP_INTRO", "keep the BIOS intro when kernel calls are served at high level"},

    // Presentation.
    {"PSX_FAST_FORWARD_SPEED", "fast-forward speed factor, replacing the player's"},
    {"PSX_FRAME_BLEND", "1: blend each picture with the previous one"},
    {"PSX_HOST_REFRESH_HZ", "the display's refresh rate, when the platform does not tell"},
    {"PSX_HOST_REFRESH_MAX_HZ", "the display's highest refresh rate, when the platform does not tell"},
    {"PSX_TRUST_DRIVER_VSYNC", "trust the driver's vsync where it is known to be unreliable"},
    {"WSL_INTEROP", "set by WSL: the driver's vsync is not trusted"},
    {"WSL_DISTRO_NAME", "set by WSL: the driver's vsync is not trusted"},
    {"PSX_RUMBLE_TRACE", "run the controller feedback step in headless runs too"},

    // Netplay (this build reports no session).
    {"PSX_NETPLAY", "ask for a netplay run"},
    {"PSX_NET_SLOT", "netplay seat"},
    {"PSX_NET_SLOTS", "netplay seat count"},
    {"PSX_NET_INPUT_PLAYER", "the local player in a netplay match"},
    {"PSX_NET_DELAY", "netplay input delay in frames"},
    {"PSX_NET_PREDICTION", "netplay prediction frames"},
    {"PSX_NET_SESSION_ID", "netplay session number"},
    {"PSX_NET_BIND", "netplay address to listen on"},
    {"PSX_NET_PEER", "netplay peer address"},
    {"PSX_NET_TRANSPORT", "netplay transport (0 default, 1 ICE, 2 LAN)"},
    {"PSX_NET_FORCE_TURN", "netplay through a relay only"},
    {"PSX_NET_MODE", "netplay mode (0 delay, 1 rollback)"},
    {"PSX_NET_GUEST_MEMCARD", "netplay guests use the host's memory card"},
    {"PSX_NET_HOST_SPECTATES", "the netplay host watches without a seat"},
    {"PSX_NET_LOBBY_URL", "lobby address reported to the launcher"},

    // Save states, rewind and the rollback self-check.
    {"PSX_LOAD_SLOT", "a slot 0..11 whose state is loaded at the first VBlank"},
    {"PSX_TAS_SAVE_STATE_AT", "comma-separated frame numbers at which a state is saved to PSX_TAS_SAVE_STATE_PATH"},
    {"PSX_TAS_SAVE_STATE_PATH", "the state file those saves write"},
    {"PSX_INPUT_ROUTE_CAPTURE_DIR", "folder of the capture files; without a state path, those saves write tas-state-NNNNNN.pst there"},
    {"PSX_REWIND", "rewind on (1) or off (0), over the player's setting"},
    {"PSX_REWIND_INTERVAL", "frames between rewind snapshots (snapped to 1, 4, 8, 12 or 15)"},
    {"PSX_REWIND_DEPTH", "rewind snapshots kept (snapped to 50, 100, 150 or 200)"},
    {"PSX_REWIND_FMV_INTERVAL", "frames between rewind snapshots while a movie plays"},
    {"PSX_RB_SELFCHECK", "run the rollback self-check"},
    {"PSX_RB_SELFCHECK_INTERVAL", "frames between self-check windows (120 and above, default 600)"},
    {"PSX_RB_SELFCHECK_SPAN", "frames replayed per window (4..120, default 32)"},
    {"PSX_RB_SELFCHECK_FAULT", "1: perturb the first replay to prove the check sees a mismatch"},
    {"PSX_RB_SELFCHECK_PRIME", "replays per window (0..4, default 1)"},
    {"PSX_RB_SELFCHECK_MASH", "1: drive the pad with pseudo-random buttons during windows"},
    {"PSX_RB_SELFCHECK_MASH_RATE", "percent of frames the mash presses buttons (1..100, default 75)"},
    {"PSX_RB_SELFCHECK_MASH_SEED", "seed of the mash's buttons"},
    {"PSX_RB_SPU_DIG_REGS_ONLY", "1: the sound digest leaves out sound RAM"},
    {"PSX_INPUT_ROUTE_PAD_COMMAND_MODEL", "pad command model of input routes; enters the state layout cookie"},
    {"PSX_TAS_RESUME_STATE", "a state a comparison run resumes from; names the key-off form of the configuration digest"},
    {"PSX_TAS_RESUME_COMPATIBLE_BUILD", "1: the resumed state's build is accepted in the configuration digest's key-off form"},
    {"PSX_TAS_RESUME_SPU_KEYOFF_FROM", "unversioned: the resumed state predates the versioned sound key-off model"},
    {"PSX_TAS_RESUME_LEGACY_CLOCK_PATH", "the drive-timing tape path an older configuration digest hashed"},
    {"PSX_TAS_RESUME_LEGACY_CLOCK_SHA256", "the SHA-256 that tape must have for the legacy-clock digest"},
    {"PSX_SPU_KEYOFF_MODEL", "sound key-off model of comparison runs"},

    // Machine core and devices (read where the device starts).
    {"PSX_EVENT_STEP_CONSERVATIVE", "1: step devices one event at a time"},
    {"PSX_SPU_SAMPLE_EVENTS", "0: no per-sample sound events in the clock"},
    {"PSX_LOAD_DELAY", "0: no load-delay timing"},
    {"PSX_MMIO_WAIT", "0: no wait states on device-register accesses"},
    {"PSX_POLL_PROOF", "cycles added to each RAM load while no device event is due"},
    {"PSX_TIMER1_MODEL", "root counter 1 source model for input routes"},
    {"PSX_TIMER2_MODEL", "root counter 2 source model for input routes"},
    {"PSX_INPUT_ROUTE_FIELD_MODEL", "field model of input routes"},
    {"PSX_INPUT_ROUTE_FILE", "the input route to play"},
    {"PSX_GPU_DMA_MODEL", "reference GPU queue model (not part of this build)"},
    {"PSX_POLLHACK_VBLANK", "1: GPU status polls wait for the next VBlank"},
    {"PSX_SCREEN", "screen-colour model: crt, composite or trinitron"},
    {"PSX_CD_SOURCE_CLOCK_TAPE", "CD drive-timing tape to replay"},
    {"PSX_CD_SOURCE_CLOCK_TAPE_EXTENSION", "1: the drive-timing tape carries the extension records"},
    {"PSX_CD_FIRMWARE_MODEL", "CD firmware version reference model (an unknown value ends the start with status 2)"},
    {"PSX_CD_XA_EOF_MODEL", "CD XA end-of-file reference model"},
    {"PSX_CD_COLD_STATUS_MODEL", "CD cold-start status reference model"},
    {"PSX_CD_TOC_SEEK_MODEL", "CD table-of-contents seek reference model"},
    {"PSX_CD_EXPLICIT_SEEK_MODEL", "CD explicit seek reference model"},
    {"PSX_CD_DRIVE_MODEL", "CD drive reference timing model (an unknown value ends the start with status 2)"},
    {"PSX_CD_READ_START_MODEL", "CD read-start reference model"},
    {"PSX_CD_INIT_DRAW_ORDER", "CD initialisation draw order of the timing tape"},
    {"PSX_CD_CDDA_MODEL", "CD audio playback reference model"},
    {"PSX_CD_DMA_MODEL", "CD data FIFO reference model"},
    {"PSX_CD_TRAY_MODEL", "CD tray and lid reference model"},
    {"PSX_CD_DMA_TRACE", "1: trace CD-ROM DMA words"},
    {"PSX_RB_CD_BISECT", "CD-ROM bisection trace for rollback comparisons"},
    {"PSX_POST_LOAD_PROBE", "log the CD-ROM boost after a state load (1: also each delay it cuts)"},
    {"PSX_MDEC_SOURCE_MODEL", "movie decoder reference model (an unknown value ends the start with status 2)"},
    {"PSX_HOLD_PADS", "held pad button words \"port1[,port2]\" in hex, applied every frame"},
    {"PSX_DEV_INPUT", "1/true/yes/on: every connected gamepad and the keyboard binds drive port 1"},
    {"PSX_INPUT_ROUTE_PAD_COMMAND_MODEL", "pad command reference model of input routes"},
    {"PSX_INPUT_ROUTE_MODE_MODEL", "pad mode reference model of input routes"},
    {"PSX_INPUT_ROUTE_CARD_MODEL", "memory-card reference model of input routes"},
    {"PSX_INPUT_ROUTE_PAD_ACK_MODEL", "pad acknowledge reference model of input routes"},
    {"LUMIVANE_AUDIO_LEGACY", "1: queue sound on the device instead of the rate-controlled ring"},
    {"PSX_AUDIO_SHADOW", "1/on/yes/true: the high-quality SPU mix, anything else off (over the setting)"},
    {"PSX_SPU_KEYOFF_MODEL", "SPU key-off reference variant (calderine-1.11.9)"},
    {"PSX_SIO_PAD_SYNC_RX", "1: pad bytes are received in step with the serial clock"},
    {"PSX_ICACHE", "0: no instruction-cache timing"},
    {"PSX_NATIVE", "0: interpret all guest code, native code off"},
    {"PSX_FRAME_DIGEST", "file for one line per frame: cycle, device accesses, CRC-32 of RAM and VRAM"},
    {"PSX_HLE_SCHEDULER", "guest threads on the deterministic scheduler (0: host fibers)"},
    {"PSX_FIBER_STACK_KB", "stack of each guest-thread fiber in KiB (at least 256)"},
    {"PSX_DEFER_SWITCH", "0: switch guest threads at once instead of at the next check"},
    {"PSX_EXC_CLEAR_RESUME_LATCH", "number: 0 keeps the interrupt resume latch over exceptions"},
    {"PSX_SAME_THREAD_RESTORE", "-1..3: how an interrupt returns to the thread it left"},
    {"PSX_SYSCALL_MODEL", "guest-exception: system calls raise the guest exception"},
    {"PSX_CRITICAL_SECTION_MODEL", "exception: critical sections go through the guest exception"},
    {"PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0: log and go on when no code covers a dispatch target"},
    {"PSX_RECURSION_LIMIT", "interpreter re-entry limit (at least 32; default 256)"},
    {"PSX_DIRTY_ENTRY_POLL", "0: no interrupt poll on entering code written at run time"},
    {"PSX_FORCE_INTERP", "run all guest code in the interpreter"},
    {"PSX_SHELLWIN_INTERP", "run the BIOS shell window in the interpreter"},
    {"PSX_FNTRACE_ALL", "trace every function entry"},
    {"PSX_KERNEL_BLESS", "0: no kernel-bless table"},
    {"PSX_KERNEL_PATCH_RANGES", "0: no kernel patch ranges"},
    {"PSX_KERNEL_BLESS_SOURCE_DIAG", "1: kernel-bless source diagnostics"},
    {"PSX_KERNEL_BLESS_PARANOID", "1: check every kernel-bless entry"},
    {"PSX_VESSEN_CARD_EVCB_PROTECT", "1: guard the memory-card event blocks against stray stores"},
    {"PSX_GEOMETRY_CORRECTION", "PGXP geometry correction"},
    {"PSX_PERSPECTIVE_TEXTURING", "PGXP perspective-correct texturing"},
    {"PSX_PGXP_CPU_MODE", "PGXP through CPU arithmetic"},
    {"PSX_PGXP_CULLING", "precise PGXP culling"},
    {"PSX_XPROBE_WATCH", "interpreter call probe: watched addresses"},
    {"PSX_XPROBE_FRAME_TRIP", "interpreter call probe: frame that trips it"},
    {"PSX_XPROBE_STK_KB", "interpreter call probe: stack limit in KiB"},
    {"PSX_XPROBE_WARMUP", "interpreter call probe: frames before it arms"},
    {"SD_WATCH_PC", "hexadecimal guest address whose first interpreter steps are logged"},
};
// The bound comes from the rows themselves, so adding or removing one needs no edit here. The
// count has to be taken in this file, below the table: through the header other code sees an array
// of unknown bound, on which std::size and a range-for do not compile, so such code must pair the
// array with this count. It counts rows, not distinct names; PSX_SPU_KEYOFF_MODEL, for one, fills
// two. The extern declarations in the header give both constants external linkage, which a const
// at namespace scope would otherwise lack.
const size_t kEnvironmentSwitchCount = std::size(kEnvironmentSwitches);

// Searches the table from the top and hands back the address of the matching row itself, not a
// copy. The pointer stays valid for the whole run, must not be freed, and can be compared with
// other row pointers; subtracting kEnvironmentSwitches from it gives the row's index. A non-null
// result says that the name is documented, not that the variable is set in the environment, so a
// caller that wants its value still has to read it. The scan is linear over the rows, which suits
// an occasional query better than one repeated in a hot loop.
const EnvironmentSwitch* environment_switch_named(const char* name)
{
    // strcmp requires two real strings, so a null name has to be turned away before the loop. It
    // gets the same answer as an unknown name, and a caller cannot tell the two apart from the
    // result. An empty name needs no such check: it is compared normally and equals no row.
    if (!name) return nullptr;
    // The match is exact and case-sensitive: "PSX_VSYNC" finds its row, while "psx_vsync" and the
    // prefix "PSX_VSYN" find none. The first match wins, so for a name with two rows the upper one
    // is returned: PSX_SPU_KEYOFF_MODEL gives "sound key-off model of comparison runs" from the
    // save-state group, and the row in the device group is reached only by walking the table. The
    // loop variable has to stay a reference; with a copy, the returned address would point to a
    // local that is gone after the return.
    for (const EnvironmentSwitch& s : kEnvironmentSwitches)
        if (std::strcmp(s.name, name) == 0) return &s;
    // Not finding a name is an ordinary outcome, reported without a message or an exception, so a
    // caller must test the pointer before reading its name or summary.
    return nullptr;
}

// Makes two passes over the table: the first finds the longest name, the second prints with that
// width, so that the summaries line up in one column. Rows come out in table order, without the
// group headings, which exist only as source comments, and a name with two rows is printed twice.
// The stream must be open for writing; it is neither flushed nor closed here, and the results of
// the writes are not checked, so a caller that cares about a failed write has to ask the stream
// itself.
void print_environment_switches(std::FILE* out)
{
    // Declared as size_t because std::max deduces a single type from both arguments and strlen
    // returns size_t; an int here would not compile without a cast. Starting at 0 is enough, since
    // a length cannot be lower.
    size_t width = 0;
    // The width is measured rather than fixed, so a longer name added later widens the column by
    // itself. With the present rows it ends at 34, reached by PSX_CD_SOURCE_CLOCK_TAPE_EXTENSION
    // and PSX_TAS_RESUME_LEGACY_CLOCK_SHA256. strlen counts bytes, which equals printed columns as
    // long as names stay plain ASCII. This pass has to finish before the first line is printed,
    // because the longest name may stand anywhere in the table.
    for (const EnvironmentSwitch& s : kEnvironmentSwitches) width = std::max(width, std::strlen(s.name));
    // The star takes the field width from the argument list and must receive an int, hence the
    // cast; a size_t passed there would be undefined behaviour. The minus sign pads on the right.
    // With a width of 34, "APPIMAGE" (8 characters) is followed by 26 blanks of padding and the
    // two fixed spaces, so its summary starts after 2 + 34 + 2 = 38 characters, as in the other
    // rows. Name and summary are passed as arguments, not as the format, so a percent sign in a
    // summary would print as it stands.
    for (const EnvironmentSwitch& s : kEnvironmentSwitches)
        std::fprintf(out, "  %-*s  %s\n", int(width), s.name, s.summary);
}

}  // namespace LumivaneV4
