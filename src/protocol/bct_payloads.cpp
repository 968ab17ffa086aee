// Codec of the dual-encoder snapshot; multi-byte fields are little-endian.
#include "protocol/bct_payloads.h"

Bytes pack_bct_snapshot(const BctSnapshotReply& r) {
    Bytes p{uint8_t(r.result)};
    le::put_u16(p, r.motor_raw);
    le::put_u16(p, r.gearbox_raw);
    le::put_u32(p, r.tick_ms);
    le::put_f32(p, r.motor_velocity);
    le::put_f32(p, r.gear_ratio);
    le::put_f32(p, r.iq_actual);
    le::put_f32(p, r.iq_target);
    p.push_back(r.valid ? 1 : 0);
    return p;
}

std::optional<BctSnapshotReply> unpack_bct_snapshot(ByteView p) {
    if (p.size() < BCT_SNAPSHOT_SIZE) return std::nullopt;
    BctSnapshotReply r;
    r.result = p[0];
    r.motor_raw = le::u16(p, 1);
    r.gearbox_raw = le::u16(p, 3);
    r.tick_ms = le::u32(p, 5);
    r.motor_velocity = le::f32(p, 9);
    r.gear_ratio = le::f32(p, 13);
    r.iq_actual = le::f32(p, 17);
    r.iq_target = le::f32(p, 21);
    r.valid = p[25] != 0;
    return r;
}
