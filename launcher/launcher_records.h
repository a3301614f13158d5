/*
 * Defines the plain data that passes between a game and its launcher: what the game offers, what
 * the player has chosen, and the functions the launcher calls back into. TolvikLauncherCGameInfo
 * is the root, pointing at the default settings, the disc and dump lists, the verifier functions
 * and the netplay table. Verifiers and the table's get operations write into a record supplied by
 * the caller. A negotiated match leaves the table through launch_take as a launch record, the same
 * type the settings embed. Layout is the contract between the two sides, so assertions on size and
 * position stop the build when certain records change shape.
 */
#pragma once
// The records the game side hands the launcher (game information, settings,
// verification results and callbacks) and the start-from rows. Texts are fixed,
// NUL-terminated arrays so the records copy whole.
#include <cstddef>
#include <cstdint>

#include "config/mod_provider_records.h"

// Declared but not defined here, so the hooks below can take a pointer to it while its layout
// stays out of this header. Code that has only this declaration can pass the pointer on but cannot
// read through it.
struct LauncherModel;

// The match the lobby negotiated; `active` is non-zero when there is one. The
// unnamed match words travel to the session's match description as they are.
struct TolvikLauncherCNetplayLaunch {
    // Test this before reading the rest of the record: a zero-filled record has zero here and so
    // describes no match, although its other fields still hold readable numbers.
    int active;
    int slot;
    int input_player;
    char bind[64];
    char peer[64];
    uint32_t session_id;
    int delay;
    int prediction;
    int reserved0;
    int seat_count;  // 0 or less: the session's own slot count
    int slot_mask;
    int match_flag_a;
    int force_turn;
    int rollback;
    int reserved1;
    int match_flag_b;
    int match_word_b;
    int guest_memcard;
    int host_spectates;
    int seat_map_valid;  // gates the seat map and the word after it
    // Zero is an ordinary value for an entry, so a cleared map cannot be told from a real one by
    // its contents; that is why a separate validity flag comes first.
    int seat_map[8];
    int seat_map_word;
    int reserved2;
    int via_hub;
    int reserved3;
};
// 30 four-byte words make 120 bytes and the two 64-byte texts add 128, giving 248 with no padding.
// The check catches an added, removed or resized field, but not two ints that trade places, so the
// order still needs care when editing.
static_assert(sizeof(TolvikLauncherCNetplayLaunch) == 248, "the launch record's layout is shared with the lobby");

// The player's launcher settings, in record order.
struct TolvikLauncherCSettings {
    int present_mode;  // 2 = custom shader
    int window_scale;
    int fullscreen;    // 0 off, 1 borderless, 2 exclusive
    int ignore_aspect;
    int linear_filter;
    int widescreen;
    int audio_on;
    int audio_rate;
    int volume;
    // The value is a kind and not a flag: a test for non-zero finds an entry with some source,
    // while telling a gamepad from a keyboard needs a comparison with 2 or 1.
    int source_kind[8];  // 0 none, 1 keyboard, 2 gamepad, 3 mouse, 4 GunCon
    int deadzone[8];
    int skip_launcher;
    int msu1_enabled;
    char msu1_dir[512];
    int pad_mode[8];
    int aspect;
    int window_width;
    int renderer;
    int supersampling;
    int anti_aliasing;
    int texture_filter;
    int screen_kind;
    int frame_interp;
    int interp_fps;
    int spu_hq;
    int skip_fmv;
    int turbo_loads;
    int language;
    char bios_path[512];  // empty = open BIOS
    // Parallel to memcard_enabled: index 0 or 1 names the same card in both. Because the switch is
    // separate from the path, a card can be turned off without its path being cleared.
    char memcard_path[2][512];
    int memcard_enabled[2];
    char audio_device[128];
    // The ROM path, save path and enabled flag of one pak share an index from 0 to 3. Four is the
    // limit of this record, whatever pak_port_count in the game information says, so an index
    // taken from that count must stay below 4 here.
    char pak_rom_path[4][512];
    char pak_save_path[4][512];
    int pak_enabled[4];
    int keyboard_mouse;
    float mouse_sensitivity;
    int mouse_invert_x;
    int mouse_invert_y;
    int mouse_binds[3];
    int integer_scale;
    int hd_pack;
    char hd_pack_dir[512];
    int widescreen_cells;
    int adaptive_view;
    char player_name[64];
    // Embedded by value, so copying the settings copies the match too. A change to the launch
    // record's size moves the fields that follow it here, from gamepad_id to record_replay.
    TolvikLauncherCNetplayLaunch netplay_launch;
    // Eight ids of at most 39 characters plus the NUL; a longer id has to be cut, and a comparison
    // against the uncut text would then fail.
    char gamepad_id[8][40];
    float gyro_sensitivity;
    int sharp_filter;
    int affine_filter;
    char solar_zip[16];
    char solar_country[8];
    int solar_source;
    int solar_manual_step;
    int solar_full_sun;
    int display_layout;
    int multitap;
    int multitap_analog;
    int assist_enabled;
    // Eight rows of 24 binds, stored row after row: key_binds[1][0] is the 25th int of the block.
    // pad_binds has the same shape, so one pair of indexes reaches the keyboard and the gamepad
    // bind of the same control.
    int key_binds[8][24];
    int pad_binds[8][24];
    int fast_forward_speed;
    // Eight places for keys and, below, eight for pads. The game information carries its own
    // assist_count, so a loop driven by that count must also stop at 8.
    int assist_keys[8];
    int assist_pads[8];
    int rewind_depth;
    int rewind_interval;
    // Goes with present_mode 2, the custom shader; the path and the mode are stored apart, so one
    // can be set while the other is not.
    char shader_path[512];
    int fmv_filter;
    int vsync;  // 1 on, 2 off, 3 adaptive, 4 VRR
    int rom_patch_apply;
    char rom_patch_path[512];
    char rom_patch_source[512];
    // Sized for hexadecimal text: 40 digits for a SHA-1 and, in the next field, 8 for a CRC-32,
    // plus a NUL in both. Together they take 50 bytes, so compilers with four-byte ints insert two
    // padding bytes before rewind_enabled. Comparing two settings records byte by byte would
    // compare that padding as well.
    char patched_sha1[41];
    char patched_crc32[9];
    int rewind_enabled;
    int selected_disc_number;
    int virtual_stylus;
    int frame_blend;
    int run_ahead;
    // A text id kept beside the numeric renderer field above. The game information likewise lists
    // renderers both by label and by id, so code that changes the choice has two fields to
    // consider.
    char renderer_id[64];
    int gamepad_slot[8];
    int scanlines;
    int scanline_strength;
    int netplay_view_index;
    int internal_resolution;
    int zapper_mouse_override;
    int zapper_crosshair_override;
    int render_thread;
    int present_thread;
    int frame_generation;
    int fast_forward_toggle;
    // A field added after this one would take away its place as the last, which the restoring of
    // defaults depends on; new settings belong above it, with the layout change that brings.
    int record_replay;  // last field: restoring defaults keeps it
};

// Result of a BIOS check, filled by bios_verify or bios_verify_ex in the game information. The
// ints are independent, so a caller should read the one it needs and not infer crc_mismatch or
// prepare_needed from ok.
struct TolvikLauncherCBiosVerify {
    int ok;
    int crc_mismatch;
    char message[160];
    int prepare_needed;
    int builtin;
};

// One entry of the game's disc list. The strings are pointers, so copying an entry copies only the
// addresses and the texts must outlive the copies. The number falls back to the position: the
// entry at index 2 with number 0 is disc 3, while a number of 5 there stays 5.
struct TolvikLauncherCDisc {
    int number;  // 0 or below: index + 1
    const char* label;
    const char* default_path;
};

// Filled by the game's disc_verify. The verdict judges the image, while serial_check separately
// tells whether it is the wrong disc, so a caller has to look at both before using it. title holds
// 64 characters and the NUL.
struct TolvikLauncherCDiscVerify {
    char serial[16];
    char region[8];
    int known;
    // Both 1 and 2 mean the disc may be used, so a test for equality with 1 would also turn away
    // discs that only carry a warning, and a test for non-zero would let a refused one through.
    int verdict;  // 1 accepted, 2 accepted with a warning, 3 refused
    int track_count;
    int checked;
    char title[65];
    char note[160];
    int regional_switch;
    int serial_check;  // 1 another disc of the set, 2 refused
    char needed_serial[96];
};

// Filled by memcard_inspect. A 128 KiB card has 16 blocks of 8 KiB, the first of which holds the
// directory, leaving the 15 tracked in block_used. Index 0 is therefore the first block that can
// hold a save, not the directory block.
struct TolvikLauncherCMemcard {
    int formatted;  // a formatted 128 KiB card image
    int used_blocks;
    uint8_t block_used[15];
};

// One known image with its digests as text. The members are pointers, so the strings have to stay
// alive as long as the table that the game information points at.
struct TolvikLauncherCKnownDump {
    const char* name;
    const char* sha256;
    const char* sha1;
    const char* crc32;
    int preferred;
    const char* note;
};

// What the game's cartridge reader tells of a pak's cartridge.
struct TolvikLauncherCPakCart {
    // Read this first; the texts and the icon choice describe a cartridge only when it is
    // non-zero.
    int valid;
    char title[96];
    char save_kind[32];  // the battery save's kind, empty when it has none
    char cart_id[16];
    int cart_kind;       // 1..4 picks the cartridge icon; anything else the generic one
};

// The callback table below names these types in its pointer parameters before they are defined,
// and a pointer needs no more than a declaration. Removing one of these lines breaks the table,
// not the definition further down.
struct TolvikLauncherCLobbyEntry;
struct TolvikLauncherCLobbyMember;
struct TolvikLauncherCLobbyPlanEntry;
struct TolvikLauncherCNetAddress;
struct TolvikLauncherCChatLine;
struct TolvikLauncherCAutomatchQueue;
struct TolvikLauncherCMatchSettings;
struct TolvikLauncherCMatchOffer;
struct TolvikLauncherCOnlinePlayer;

// The game side's netplay operations, one pointer per position in a fixed
// order (the user pointer is position 0 and comes back as every operation's
// first argument). Any operation may be null: it is then not offered. The
// reserved positions belong to operations the launcher does not call.
struct TolvikLauncherCNetplayCallbacks {
    void* user;                                                        // 0
    const char* (*lobby_server_label)(void* user);                     // 1
    void (*set_server)(void* user, const char* address);               // 2
    void (*lobby_connect)(void* user);                                 // 3
    int (*lobby_is_connected)(void* user);                             // 4
    void (*lobby_pump)(void* user);                                    // 5
    void (*lobby_set_player_name)(void* user, const char* name);       // 6
    int (*auto_ready)(void* user);                                     // 7
    void (*lobby_request_list)(void* user);                            // 8
    int (*lobby_count)(void* user);                                    // 9
    // Count and get form a pair that recurs through the table: the first gives the number of rows,
    // the second fills the caller's record for one index. With a count of 3 the indexes are 0 to
    // 2.
    int (*lobby_list_get)(void* user, int index, TolvikLauncherCLobbyEntry* out);  // 10
    // The caller owns the buffer and passes its full size, which has to leave room for the
    // terminating NUL. The capacity is an int here, while parse_launch takes a size_t.
    int (*local_address_primary)(void* user, char* out, int capacity);             // 11
    int (*public_address)(void* user, char* out, int capacity);                    // 12
    int (*create)(void* user, const char* name, const char* endpoint, const char* password, const char* fingerprint,
                  int lan, int size);                                              // 13
    int (*lobby_join)(void* user, const TolvikLauncherCLobbyEntry* entry, const char* password,
                      const char* bind);                                           // 14
    int (*seat_count)(void* user);                                     // 15
    int (*room_active)(void* user);                                    // 16
    int (*room_is_host)(void* user);                                   // 17
    int (*room_member_count)(void* user);                              // 18
    int (*room_member_get)(void* user, int index, TolvikLauncherCLobbyMember* out);  // 19
    int (*room_move_member)(void* user, int from_seat, int to_seat);   // 20
    const char* (*default_name)(void* user);                           // 21
    const char* (*server_text)(void* user);                            // 22
    // The hand-over of a match negotiated before the launcher started.
    int (*parse_launch)(void* user, const char* text, char* message, size_t message_size);  // 23
    // Takes the whole list in one string, so blocking accounts a1 and b2 means passing "a1;b2". An
    // id must not itself contain a semicolon.
    void (*set_blocked_list)(void* user, const char* account_ids);  // 24: ";"-joined
    int (*launch_pending)(void* user);                                 // 25
    void (*launch_release)(void* user);                                // 26
    // Writes into the caller's record, the type also embedded in the settings as netplay_launch.
    // launch_pending only asks whether a match is there and launch_release takes no record, so
    // this is the operation that delivers the match's contents.
    int (*launch_take)(void* user, TolvikLauncherCNetplayLaunch* out); // 27
    int (*local_address_get)(void* user, int index, TolvikLauncherCNetAddress* out);  // 28
    void (*room_kick)(void* user, int seat);                           // 29
    const char* (*last_error)(void* user);                             // 30
    void (*clear_error)(void* user);                                   // 31
    int (*room_input_delay)(void* user);                               // 32
    void (*room_set_input_delay)(void* user, int frames);              // 33
    int (*room_option_a)(void* user);                                  // 34
    int (*signin_offered)(void* user);                                 // 35
    int (*room_size)(void* user);                                      // 36
    int (*room_option_b)(void* user);                                  // 37
    int (*signin_state)(void* user);  // 38: 0 none, 1 waiting, 2 signed in, 3 error
    int (*room_rollback_enabled)(void* user);                          // 39
    // Keeps a place in the table and nothing more. Were it removed, room_input_prediction would
    // slide from position 41 to 40, and a launcher built with the old order would call the wrong
    // function for it and for what follows.
    void* reserved_40;
    int (*room_input_prediction)(void* user);                          // 41
    void (*room_set_input_prediction)(void* user, int frames);         // 42
    int (*room_multitap_analog)(void* user);                           // 43
    void (*room_set_multitap_analog)(void* user, int on);              // 44
    int (*lobby_is_connecting)(void* user);                            // 45
    void (*room_leave)(void* user);                                    // 46
    void (*room_set_rollback)(void* user, int on, int room_size);      // 47
    // Zero means success here, the reverse of the yes-or-no operations around it, so a plain truth
    // test on the result reads a started match as a failure. lobby_set_display-style answers at 90
    // and 91 follow the same rule.
    int (*room_start)(void* user, const TolvikLauncherCMatchSettings* settings);  // 48: 0 started
    void* reserved_49;
    void (*mod_download_cancel)(void* user);                           // 50
    int (*mod_download_progress)(void* user);                          // 51
    int (*mod_transfer_error)(void* user, char* out, int capacity);    // 52
    int (*room_link_layout)(void* user);                               // 53
    int (*room_link_mode)(void* user);                                 // 54
    void* reserved_55;
    void (*room_mods_changed)(void* user);                             // 56
    int (*mod_plan_count)(void* user);                                 // 57
    int (*mod_plan_get)(void* user, int index, TolvikLauncherCLobbyPlanEntry* out);  // 58
    int (*mod_plan_missing)(void* user);                               // 59
    int (*mod_download_all)(void* user);                               // 60
    int (*mod_download_supported)(void* user);                         // 61
    int (*mod_download_start)(void* user, int index);                  // 62
    int (*mod_download_state)(void* user, int index);                  // 63
    int (*room_request_seat)(void* user, int seat);                    // 64
    int (*room_request_swap)(void* user, int seat);                    // 65
    // Gives its answer in two parts: the name goes into the caller's buffer and the seat through
    // the pointer. room_swap_answer then takes only yes or no, with no seat, so it cannot say
    // which request it answers.
    int (*room_swap_request)(void* user, char* name, int capacity, int* seat);  // 66
    void (*room_swap_answer)(void* user, int accept);                  // 67
    int (*room_swap_result)(void* user);                               // 68
    void (*room_swap_result_clear)(void* user);                        // 69
    // 70, 71: the LAN discovery switches (listen for and announce LAN lobbies).
    void (*discovery_listen)(void* user, int on);
    void (*discovery_announce)(void* user, int on);
    int (*room_spectators_enabled)(void* user);                        // 72
    int (*room_spectator_seats)(void* user);                           // 73
    int (*room_two_console_supported)(void* user);                     // 74
    int (*room_kind)(void* user);  // 75: 0 standard, 1 two consoles
    int (*room_first_seat)(void* user, int table);                     // 76
    void (*room_memcard_offer)(void* user, int card_available, int offer);  // 77
    int (*room_guest_memcards_allowed)(void* user);                    // 78
    void (*room_set_guest_memcards_allowed)(void* user, int allowed);  // 79
    int (*chat_send)(void* user, const char* text);                    // 80
    int (*chat_line_count)(void* user);                                // 81
    int (*chat_line_get)(void* user, int index, TolvikLauncherCChatLine* out);  // 82
    int (*room_host_can_spectate)(void* user);                         // 83
    // 84..86: the lobby server's chat for everyone online with this game.
    int (*server_chat_send)(void* user, const char* text);
    int (*server_chat_line_count)(void* user);
    int (*server_chat_line_get)(void* user, int index, TolvikLauncherCChatLine* out);
    int (*online_player_count)(void* user);                            // 87
    int (*online_player_get)(void* user, int index, TolvikLauncherCOnlinePlayer* out);  // 88
    int (*name_allowed)(void* user, const char* name);                 // 89: non-zero when usable
    int (*set_display_name)(void* user, const char* name);             // 90: 0 done
    // 91: 0 started; otherwise the message buffer may say why.
    int (*signin_start)(void* user, char* message, int capacity);
    int (*account_state)(void* user);                                  // 92
    const char* (*account_name)(void* user);                           // 93
    void (*signin_sign_out)(void* user);                               // 94
    const char* (*account_handle)(void* user);                         // 95
    const char* (*signin_error)(void* user);                           // 96
    void (*room_set_kind)(void* user, int kind);                       // 97
    // Identifies the line by its message_id text, as found in a chat line record, and not by its
    // index in the chat.
    int (*report_message)(void* user, const char* message_id, int reason, const char* note);  // 98
    int (*room_spectators_supported)(void* user);                      // 99
    void (*lobby_set_list_source)(void* user, int source);             // 100
    int (*automatch_offered)(void* user);                              // 101
    int (*automatch_queue_count)(void* user);                          // 102
    // Fills one queue's record by index, whereas automatch_join below takes the queue as text, so
    // the index is of no use for joining.
    int (*automatch_queue_get)(void* user, int index, TolvikLauncherCAutomatchQueue* out);  // 103
    int (*automatch_join)(void* user, const char* queue);              // 104
    void (*automatch_leave)(void* user);                               // 105
    // 106: non-zero while queued, with the players waiting and the seconds spent.
    int (*automatch_status)(void* user, int* waiting, int* seconds_queued);
    int (*match_offer_get)(void* user, TolvikLauncherCMatchOffer* out);  // 107: non-zero while one is open
    void (*match_offer_accept)(void* user);                            // 108
    void (*match_offer_decline)(void* user);                           // 109
    int (*room_spectators_fit)(void* user, int room_size);             // 110: non-zero when they fit
    const char* (*matchmaking_message)(void* user);                    // 111
    int (*transport_count)(void* user);                                // 112
    // Returns the transport's text and writes its id through the pointer. The id and the index are
    // different numbers: the row at index 0 may carry id 2, and transport_select must then be
    // given 2.
    const char* (*transport_get)(void* user, int index, int* id);      // 113
    int (*transport_current)(void* user);                              // 114
    void (*transport_select)(void* user, int id);                      // 115
    int (*room_max_players)(void* user, int lan);                      // 116
    void (*room_set_spectators)(void* user, int on);                   // 117
    // One member covering three positions, 118 to 120, which is why the next operation is at 121.
    // Changing the array length shifts the rest of the table.
    void* reserved_118_120[3];
    int (*room_relay_info)(void* user, char* out, int capacity);       // 121
    void (*local_can_launch)(void* user, int can_launch);              // 122
    int (*relay_transport_is_ice)(void* user);                         // 123
};
// These checks pin chosen entries to their positions, counted in pointer sizes: with 8-byte
// pointers room_start lies at byte 384. An entry inserted after position 75 leaves room_kind
// correct but makes chat_send and the later anchors fail, which shows where the shift began. Two
// neighbours that trade places between anchors, such as 88 and 89, go unnoticed. The checks also
// require function and data pointers of equal size.
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, room_max_players) == 116 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, match_offer_decline) == 109 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, room_start) == 48 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, server_chat_line_get) == 86 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, relay_transport_is_ice) == 123 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, chat_send) == 80 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, mod_download_cancel) == 50 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, discovery_announce) == 71 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, room_kind) == 75 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, online_player_count) == 87 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, signin_start) == 91 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, account_name) == 93 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, signin_sign_out) == 94 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, room_set_kind) == 97 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, room_spectators_supported) == 99 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, room_spectators_fit) == 110 * sizeof(void*));
static_assert(offsetof(TolvikLauncherCNetplayCallbacks, room_set_spectators) == 117 * sizeof(void*));

// One lobby of the list: the address or identifier text comes first ("lan:"
// then host:port for a LAN or direct lobby); the rest serves the list view.
struct TolvikLauncherCLobbyEntry {
    char endpoint[128];
    int max_players;
    int locked;  // a password is required
    char name[96];
    char country[4];
    int players, spectators, max_spectators;
    // Zero is a real latency, so the unknown case has to be tested as below 0 and not as zero.
    // latency_estimated qualifies the number and says nothing when the latency is unknown.
    int latency_ms, latency_estimated;  // latency below 0: unknown
    int two_console;
};

// One person in the room, fetched by index through room_member_get. The index is a place in that
// list and seat is a place in the room; room_kick and room_move_member take seats, so passing the
// index could hit another member.
struct TolvikLauncherCLobbyMember {
    int32_t seat;
    char name[64];
    char account_id[40];
    int32_t game_ready;
    int32_t host;
    int32_t latency_ms;  // below 0: not measured
    int32_t self;
    int32_t bios_reported;
    int32_t has_scph1001;
    int32_t uses_openbios;
    int32_t spectator;
    int32_t memcard_capable;
    int32_t has_memcard;
    int32_t card_offered;
    char country[4];
    int32_t mods_known;
    int32_t missing_mods;
    int32_t missing_files;
    // Holds at most 255 characters, so it can run out before missing_files does: ten entries of 30
    // characters already need 300. Use the count for how many are missing and this text only for
    // naming them.
    char missing_file_list[256];  // "package/feature;..."
};

// One row of the mod plan, read through mod_plan_get; mod_download_start and mod_download_state
// take an index as well. The two lists at the end are split differently, on line breaks and on
// commas, and neither uses the semicolon of a member's missing_file_list.
struct TolvikLauncherCLobbyPlanEntry {
    char package_id[96];
    char version[32];
    char name[64];
    int32_t installed;
    char status[96];
    int32_t builtin;
    int32_t unused;
    char host_commands[192];  // one per line
    char feature_ids[192];    // comma-separated
};

struct TolvikLauncherCNetAddress {
    char address[64];
    char label[64];
};

// What the host starts the match with.
struct TolvikLauncherCMatchSettings {
    int32_t rollback;
    int32_t input_delay;
    int32_t rollback_window;
    int32_t spectators;
};

// One automatch queue; the server owns its match settings.
struct TolvikLauncherCAutomatchQueue {
    char name[64];
    char label[64];  // the name stands in when empty
    char description[256];
    char release[32];
};

// A pairing the matchmaker offers; it lapses after seconds_left.
struct TolvikLauncherCMatchOffer {
    char opponent[64];
    char handle[64];
    char country[8];
    char queue[64];
    int32_t latency_ms;  // negative: unknown
    int32_t seconds_left;
    int32_t accepted;    // this side answered yes and waits for the other
};

// One player on the lobby server with this game.
struct TolvikLauncherCOnlinePlayer {
    char name[64];
    char account_id[40];
    char country[4];
    int32_t self;
    int32_t where;  // 0 browsing, 1 in a lobby, 2 hosting
};

// Serves both the room's chat and the server's, as chat_line_get and server_chat_line_get fill the
// same type. message_id is what report_message needs, and author_account identifies the writer
// where the shown author name might not be unique.
struct TolvikLauncherCChatLine {
    char author[64];
    char message_id[40];
    char author_account[40];
    char text[256];
    int32_t self;
    int32_t system;
    int32_t serial;
};

// The setup host's hooks, run on the launcher's job thread.
using LauncherProgressFn = void (*)(void* job, const char* text, float fraction);
using LauncherBuildHook = int (*)(const char* path, char* output, size_t output_size, char* message,
                                  size_t message_size, LauncherProgressFn progress, void* job);
using LauncherPrepareDiscHook = int (*)(const char* path, char* output, size_t output_size, char* message,
                                        size_t message_size);
using LauncherToolchainEnsureHook = int (*)(int mode, const char* zip, char* message, size_t message_size,
                                            LauncherProgressFn progress, void* job);
using LauncherBiosPrepareHook = int (*)(const char* bios_path, char* message, size_t message_size,
                                        LauncherProgressFn progress, void* job);

// Describes the game and what its launcher page offers. It holds mostly pointers, so copying it
// shares the texts, lists and tables, which must outlive their use. A list comes with a count
// where one is given, and the *_offered flags are separate from the player's values in the
// settings.
struct TolvikLauncherCGameInfo {
    const char* title;
    const char* region_label;
    uint32_t expected_crc32;
    // Zero is a possible CRC-32, so expected_crc32 cannot mark its own absence; this flag does.
    int has_crc32;
    // Points at rows of 32 raw bytes. The count is in digests and not bytes: with a count of 2
    // there are 64 bytes, and expected_sha256[1] starts 32 bytes in. The SHA-1 list that follows
    // holds strings instead, so the two need different comparisons.
    const uint8_t (*expected_sha256)[32];
    int expected_sha256_count;
    const char* const* expected_sha1;
    int expected_sha1_count;
    int widescreen_offered;
    int player_count;
    int msu1_offered;
    const char* msu1_hint;
    const char* msu1_patch_path;
    const char* sram_path;
    const char* system_name;
    const char* platform_id;
    const char* config_ini_path;
    const char* keybinds_path;
    int pad_modes_offered;
    int per_player_pad_mode;
    int fixed_pad_mode;
    int single_controller_page;
    int aspect_mask;
    int window_size_offered;
    int renderer_offered;
    int internal_resolution_offered;
    int aa_offered;
    int texture_filter_offered;
    int screen_kind_offered;
    int frame_interp_offered;
    int spu_hq_offered;
    int rewind_offered;
    int vsync_offered;
    int skip_fmv_offered;
    int ignored;
    int bios_row_applies;
    int deadzone_offered;
    const char* media_noun;
    const char* const* languages;
    int language_count;
    int (*disc_verify)(const char* path, TolvikLauncherCDiscVerify* out);
    int (*memcard_inspect)(const char* path, TolvikLauncherCMemcard* out);
    const char* boxart_path;
    const char* const* view_mode_labels;
    int view_mode_count;
    int aspect_experimental;
    const char* const* audio_devices;
    int audio_device_count;
    // Labels and ids have separate counts. With 3 labels and 2 ids, index 2 has a label but no id,
    // so an index must be checked against the count of the list it is used on.
    const char* const* renderer_labels;
    int renderer_label_count;
    const char* const* renderer_ids;
    int renderer_id_count;
    const char* renderer_note;
    int pak_port_count;
    int (*pak_identify)(const char* cart, const char* save, TolvikLauncherCPakCart* out, char* save_buffer);
    int integer_scale_offered;
    int hd_pack_offered;
    const char* password_text_path;
    const char* password_label_fallback;
    const char* password_save_path;
    const char* password_label;
    int password_min_size;
    int password_offset;
    int zapper_offered;
    int zapper_mouse;
    int zapper_crosshair;
    int solar_offered;
    int adaptive_view_offered;
    int netplay_enabled;
    // Points at a table the game keeps; the launcher does not get a copy of it through this field.
    // Besides the table as a whole, single entries may be null, so check the entry before calling
    // it.
    const TolvikLauncherCNetplayCallbacks* netplay;
    int pending_netplay_launch;
    const char* netplay_join_note;
    int force_setup;
    int (*bios_verify)(const char* path, TolvikLauncherCBiosVerify* out);
    // Setup host (set in setup mode).
    LauncherPrepareDiscHook prepare_disc;
    const char* generate_label;
    const char* generate_note;
    const char* rom_sidecar_name;
    // Hands the chosen paths back to the game. A plain function pointer carries no state of its
    // own, hence the user argument; setup_user below is kept for it.
    void (*persist_setup)(void* user, const char* rom, const char* bios, const char* extra, LauncherModel* model);
    void* setup_user;
    const TolvikLauncherCModProvider* mod_provider;
    const char* const* display_layout_labels;
    int display_layout_count;
    int generate_offered;
    const char* generate_button_label;
    const char* generate_progress_text;
    const char* sources_ready_text;
    LauncherBuildHook prepare_generate;
    // Shares its signature with prepare_generate, pgo_optimize and fmv_timing_optimize, so the
    // compiler will not notice if two of them are assigned the wrong way round.
    LauncherBuildHook rebuild;
    int auto_build_after_generate;
    int relaunch_after_build;
    const char* rebuild_progress_text;
    const char* build_complete_text;
    LauncherBuildHook pgo_optimize;
    const char* pgo_progress_text;
    const char* pgo_complete_text;
    LauncherBuildHook fmv_timing_optimize;
    const char* fmv_timing_progress_text;
    const char* fmv_timing_complete_text;
    int setup_needs_generate;
    int toolchain_offered;
    int (*toolchain_is_ready)(LauncherModel* model);
    LauncherToolchainEnsureHook toolchain_ensure;
    // Fills two buffers, message first and version second, with a size for each. Both pairs have
    // the same types, so swapping them compiles and puts the texts in the wrong places.
    int (*toolchain_update_available)(char* message, size_t message_size, char* version, size_t version_size);
    const char* (*toolchain_repair_note)();
    int setup_mode;
    const char* aspect_section_label;
    const char* aspect_section_tooltip;
    const TolvikLauncherCSettings* defaults;
    int assist_tools_present;
    const char* assist_disclosure;
    const char* credits_text;
    int settings_bindings;
    // assist_count gives the length of this list. The default keys and pads further down have no
    // count of their own, and the settings have room for eight.
    const char* const* assist_names;
    int assist_count;
    int identity_offered;
    const char* identity_note;
    int shader_offered;
    int fmv_filter_offered;
    const int* assist_default_keys;
    const int* assist_default_pads;
    int fast_forward_min;
    int fast_forward_max;
    int rom_patch_offered;
    const char* rom_patch_note;
    const char* rom_patch_cache_dir;
    const char* expected_patched_sha1;
    const TolvikLauncherCDisc* discs;
    int disc_count;
    // The version of persist_setup for several discs: the single ROM path becomes an array, and
    // count says how many entries may be read from it.
    void (*persist_setup_discs)(void* user, const char** disc_paths, int count, const char* bios,
                                LauncherModel* model);
    int virtual_stylus_offered;
    int run_ahead_offered;
    int host_driven;
    int open_launcher_offered;
    int scanlines_offered;
    const char* const* netplay_display_names;
    int netplay_display_count;
    const char* const* picker_patterns;
    int picker_pattern_count;
    const char* picker_label;
    const char* bios_file_label;
    const char* const* bios_picker_patterns;
    int bios_picker_pattern_count;
    const char* bios_picker_label;
    // Adds to bios_verify the user pointer and the disc's path, so the check can depend on the
    // chosen disc. Both fill the same record, so the result is read in the same way.
    int (*bios_verify_ex)(void* user, const char* path, const char* disc_path, TolvikLauncherCBiosVerify* out);
    void* bios_verify_user;
    int host_persists_setup;
    // Labels and values run in parallel under one count: entry i of both lists makes one choice.
    // The values need not equal their index, so store internal_resolution_values[i] and not i.
    const char* const* internal_resolution_labels;
    const int* internal_resolution_values;
    int internal_resolution_count;
    const char* internal_resolution_note;
    int render_pipeline_offered;
    void (*netplay_view_changed)(int entered, int view);
    LauncherBiosPrepareHook bios_prepare;
    const char* bios_prepare_title;
    const char* bios_prepare_note;
    const char* bios_prepare_button;
    const char* bios_prepare_progress_text;
    const char* bios_ready_text;
    // Shifted by one so that a zero-filled record means no default: 3 stands for index 2. Subtract
    // 1 only after testing for 0, or the index becomes -1.
    int assist_default_index;  // index + 1, 0 none
    const char* const* texture_filter_labels;
    const int* texture_filter_values;
    int texture_filter_count;
    const TolvikLauncherCKnownDump* known_dumps;
    int known_dump_count;
    const char* requirement_note;
    // Works on bytes in memory, unlike the path-based checks above, and the size is needed since
    // the data has no terminator. The hint goes into the caller's buffer of out_size bytes.
    int (*unknown_dump_hint)(void* user, const uint8_t* data, size_t size, char* out, size_t out_size);
    void* unknown_dump_user;
    int fast_forward_scale;
    int disc_selection_locked;
    const char* artwork_dir;
    int quick_controls;
    int linear_filter_hidden;
    int record_replay_offered;
    int binds_hidden;
    int mouse_offered;
    int gyro_offered;
    int sharp_filter_offered;
    int affine_filter_offered;
    int frame_blend_offered;
    // Where the game keeps its save-state slots (a folder per BIOS) and free
    // replays ("replays"): the memory-card folder. Null: "saves" beside the program.
    const char* saves_dir;
};

// One start-from row: a save state (kind 1) or a replay (kind 2).
struct LauncherStartEntry {
    int kind;
    int slot;   // -1: a replay from the replays folder
    int disc;   // 0: the name carries none
    // Has three states, so a truth test is wrong: 2 is non-zero and yet means another build.
    // Compare with 1 for a match and treat 0 as undecided.
    int build_match;  // 0 unknown, 1 this build, 2 another build
    int power_on;
    int partial;
    uint32_t frames;
    int64_t mtime;
    char label[96];
    char path[512];
    // Kept apart from path because the preview may be in another file; the offset, width and
    // height that follow describe the picture and not the state or replay.
    char thumb_path[512];
    int thumb_offset;
    int thumb_width;
    int thumb_height;
};

// Totals that accompany the rows of a scan. Dropped states and dropped replays are counted apart,
// following the two kinds of row, so a message can name what was left out.
struct StartScanSummary {
    int codegen_known;
    int other_group_states;
    int dropped_states;
    int dropped_replays;
};
// Four 4-byte ints make 16 bytes. A fifth counter or a wider type stops the build here, a reminder
// to change the code that shares this layout.
static_assert(sizeof(StartScanSummary) == 16);
