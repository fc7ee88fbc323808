# Prints, for each rule given as an argument, one line with the rule's value
# for n = 0 .. the first argument, comma-separated, as Python's gettext
# evaluates Plural-Forms rules.
import gettext
import sys

last = int(sys.argv[1])
for rule in sys.argv[2:]:
    f = gettext.c2py(rule)
    print(",".join(str(int(f(n))) for n in range(last + 1)))
