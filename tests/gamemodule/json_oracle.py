# Random JSON texts and the trees Python's json module reads from them.
# Each output line: the text's bytes in hex, a tab, the tree in a canonical
# form (n, t, f, d<IEEE bits in hex>, s<UTF-8 in hex>; [..] and {name value..}).
# Kept to what both readers take alike: at most 32 levels below the top, no
# repeated member names, no lone surrogates.
import json
import random
import struct
import sys

ALPHABET = ['a', 'Z', '0', ' ', '"', '\\', '/', '\n', '\t', '\r', '\b', '\f', '\x00', '\x1f', '\x7f',
            '\u00e9', '\u20ac', '\u4e2d', '\U0001f600', '\U00010000', '\U0010ffff', '\ud7ff', '\ue000']


def rand_string(rng):
    return ''.join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 9)))


def rand_number(rng):
    pick = rng.randrange(6)
    if pick == 0:
        return rng.randrange(-10**6, 10**6)
    if pick == 1:
        return rng.randrange(-2**63, 2**63)
    if pick == 2:
        return rng.uniform(-1e6, 1e6)
    if pick == 3:
        return rng.choice([0.0, -0.0, 5e-324, 1.7976931348623157e308, 1e-300, 2.5e+22])
    if pick == 4:
        return struct.unpack('<d', struct.pack('<Q', rng.getrandbits(62)))[0]
    return rng.random() * 10 ** rng.randrange(-20, 20)


def rand_value(rng, depth):
    pick = rng.randrange(9 if depth < 32 else 6)
    if pick == 0:
        return None
    if pick == 1:
        return rng.random() < 0.5
    if pick in (2, 3):
        return rand_number(rng)
    if pick in (4, 5):
        return rand_string(rng)
    if pick in (6, 7) and depth < 32:
        if rng.random() < 0.05:
            return [rand_value(rng, depth + 1)]
        return [rand_value(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
    members = {}
    for _ in range(rng.randrange(0, 4)):
        members[rand_string(rng)] = rand_value(rng, depth + 1)
    return members


def deep_chain(rng):
    value = rand_value(rng, 32)
    for _ in range(32):
        value = [value] if rng.random() < 0.5 else {rand_string(rng): value}
    return value


def canonical(value):
    if value is None:
        return 'n'
    if value is True:
        return 't'
    if value is False:
        return 'f'
    if isinstance(value, (int, float)):
        return 'd' + struct.pack('>d', float(value)).hex()
    if isinstance(value, str):
        return 's' + value.encode('utf-8').hex() + ';'
    if isinstance(value, list):
        return '[' + ''.join(canonical(v) for v in value) + ']'
    return '{' + ''.join('s' + k.encode('utf-8').hex() + ';' + canonical(v) for k, v in value.items()) + '}'


def main():
    rng = random.Random(int(sys.argv[1]))
    for case in range(int(sys.argv[2])):
        value = deep_chain(rng) if case % 10 == 0 else rand_value(rng, 0)
        text = json.dumps(value, ensure_ascii=rng.random() < 0.5, allow_nan=False,
                          indent=rng.choice([None, None, 0, 1, '\t', '\r\n ']),
                          separators=rng.choice([None, (',', ':'), (' , ', ' : ')]))
        raw = text.encode('utf-8')
        if rng.random() < 0.1:
            raw = b'\xef\xbb\xbf' + raw
        assert canonical(json.loads(raw.decode('utf-8-sig'))) == canonical(value)
        print(raw.hex() + '\t' + canonical(value))


main()
