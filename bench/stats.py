"""Medians with their spread, and how the benchmark prints them."""

import statistics


class Figure:
    """Samples of one quantity: median [min-max]."""

    def __init__(self, samples):
        self.samples = [s for s in samples if s is not None]

    def __bool__(self):
        return bool(self.samples)

    @property
    def median(self):
        return statistics.median(self.samples)

    def format(self, digits=1, scale=1.0):
        if not self.samples:
            return "—"
        lo, mid, hi = (min(self.samples) * scale, self.median * scale, max(self.samples) * scale)
        return f"{mid:.{digits}f} [{lo:.{digits}f}–{hi:.{digits}f}]"


def paired_ratios(numerators, denominators):
    """Per-round ratios of two interleaved series (dicts round -> value)."""
    return Figure(numerators[r] / denominators[r] for r in numerators
                  if r in denominators and numerators[r] is not None and denominators[r])


def format_ratio(figure):
    if not figure:
        return "—"
    return f"{figure.median:.2f}× [{min(figure.samples):.2f}–{max(figure.samples):.2f}]"


def markdown_table(header, rows):
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    return "\n".join([line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|",
                      *(line(r) for r in rows)])
