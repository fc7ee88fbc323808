# Answers lookups on a compiled catalogue (.mo) with Python's gettext module.
# argv: the .mo file, then a query file with one query a line, fields
# separated by tabs, texts in hexadecimal UTF-8:
#   s <context or -> <msgid>                   gettext / pgettext
#   p <context or -> <msgid> <plural> <n>       ngettext / npgettext
# Prints one answer a line, in hexadecimal UTF-8.
import gettext
import sys

with open(sys.argv[1], "rb") as f:
    t = gettext.GNUTranslations(f)


def text(h):
    return bytes.fromhex(h).decode("utf-8")


with open(sys.argv[2]) as q:
    for line in q:
        fields = line.rstrip("\n").split("\t")
        kind, ctx, msgid = fields[0], fields[1], text(fields[2])
        if kind == "s":
            r = t.gettext(msgid) if ctx == "-" else t.pgettext(text(ctx), msgid)
        else:
            plural, n = text(fields[3]), int(fields[4])
            r = t.ngettext(msgid, plural, n) if ctx == "-" else t.npgettext(text(ctx), msgid, plural, n)
        print(r.encode("utf-8").hex())
