#!/usr/bin/python3
"""Draws the images that the web calendar's pages name under their image root.

    draw_icons.py <directory>

Every image is a GIF drawn here (Debian's python3-pil and fonts-dejavu-core):
buttons with their label, the tab bars, the toolbar and small pictograms; the
site's icon (favicon.png) is a PNG, which the page heads link to. The
tab bars are 134 pixels wide per tab, since the pages decode a click on them
in 134-pixel steps.
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFont

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
INK = (16, 32, 80)
FACE = (221, 228, 240)
EDGE = (90, 110, 150)
LIGHT = (250, 252, 255)
WHITE = (255, 255, 255)
ACCENT = {"meeting": (60, 100, 180), "task": (40, 140, 80), "reminder": (200, 120, 30)}

TAB_WIDTH = 134
TAB_HEIGHT = 26
EDITOR_TABS = ["Title", "Participants", "Notes", "Recurring", "Permission"]


def font(size, bold=True):
    name = "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size)


def text_width(draw, text, face):
    left, _, right, _ = draw.textbbox((0, 0), text, font=face)
    return right - left


def centred_text(draw, box, text, face, fill=INK):
    x0, y0, x1, y1 = box
    draw.text(((x0 + x1) / 2, (y0 + y1) / 2), text, font=face, fill=fill, anchor="mm")


def bevel(draw, box, face=FACE):
    x0, y0, x1, y1 = box
    draw.rectangle(box, fill=face, outline=EDGE)
    draw.line([(x0 + 1, y1 - 1), (x0 + 1, y0 + 1), (x1 - 1, y0 + 1)], fill=LIGHT)


def save(image, directory, name, transparent=None):
    """Saves an RGB drawing as a GIF of few colours."""
    path = os.path.join(directory, name)
    if transparent is None:
        image.convert("P", palette=Image.ADAPTIVE, colors=32).save(path)
        return
    # The corner colour becomes the GIF's transparent index.
    pal = image.convert("P", palette=Image.ADAPTIVE, colors=31)
    pal.save(path, transparency=pal.getpixel(transparent))


def button(directory, name, label, height=24, min_width=0, face=FACE):
    probe = ImageDraw.Draw(Image.new("RGB", (1, 1)))
    type_face = font(12)
    width = max(min_width, text_width(probe, label, type_face) + 20)
    image = Image.new("RGB", (width, height), WHITE)
    draw = ImageDraw.Draw(image)
    bevel(draw, (0, 0, width - 1, height - 1), face)
    centred_text(draw, (0, 0, width, height), label, type_face)
    save(image, directory, name)


def tab_bar(directory, name, labels, selected, accent):
    width = TAB_WIDTH * len(labels)
    image = Image.new("RGB", (width, TAB_HEIGHT), WHITE)
    draw = ImageDraw.Draw(image)
    type_face = font(12)
    for i, label in enumerate(labels):
        box = (i * TAB_WIDTH, 0 if i == selected else 3, (i + 1) * TAB_WIDTH - 2, TAB_HEIGHT - 1)
        fill = accent if i == selected else FACE
        draw.rounded_rectangle(box, radius=5, fill=fill, outline=EDGE)
        centred_text(draw, (box[0], box[1], box[2], TAB_HEIGHT), label, type_face,
                     WHITE if i == selected else INK)
    draw.line([(0, TAB_HEIGHT - 1), (width, TAB_HEIGHT - 1)], fill=accent, width=2)
    save(image, directory, name)


def arrow_button(directory, name, label, pointing_right):
    width, height = 84, 26
    image = Image.new("RGB", (width, height), WHITE)
    draw = ImageDraw.Draw(image)
    bevel(draw, (0, 0, width - 1, height - 1))
    tip = [(width - 8, 13), (width - 18, 5), (width - 18, 21)] if pointing_right else \
        [(8, 13), (18, 5), (18, 21)]
    draw.polygon(tip, fill=INK)
    text_box = (0, 0, width - 18, height) if pointing_right else (18, 0, width, height)
    centred_text(draw, text_box, label, font(11))
    save(image, directory, name)


def pictogram(directory, name, size, paint, transparent=False):
    scale = 4  # drawn large, then reduced, for smooth edges
    image = Image.new("RGB", (size * scale, size * scale), WHITE)
    paint(ImageDraw.Draw(image), size * scale)
    image = image.resize((size, size), Image.LANCZOS)
    save(image, directory, name, (0, 0) if transparent else None)


def paint_clock(colour):
    def paint(draw, s):
        draw.ellipse((s * 0.08, s * 0.08, s * 0.92, s * 0.92), fill=colour)
        draw.ellipse((s * 0.18, s * 0.18, s * 0.82, s * 0.82), fill=WHITE)
        draw.line([(s / 2, s / 2), (s / 2, s * 0.26)], fill=INK, width=s // 14)
        draw.line([(s / 2, s / 2), (s * 0.7, s * 0.6)], fill=INK, width=s // 14)
    return paint


def paint_tick(colour, ticked=True, box=True):
    def paint(draw, s):
        if box:
            draw.rectangle((s * 0.1, s * 0.1, s * 0.9, s * 0.9), fill=WHITE, outline=colour,
                           width=max(2, s // 12))
        if ticked:
            draw.line([(s * 0.22, s * 0.5), (s * 0.42, s * 0.72), (s * 0.8, s * 0.24)], fill=colour,
                      width=max(3, s // 8), joint="curve")
    return paint


def paint_bell(colour):
    def paint(draw, s):
        draw.pieslice((s * 0.2, s * 0.12, s * 0.8, s * 0.8), 180, 360, fill=colour)
        draw.rectangle((s * 0.2, s * 0.45, s * 0.8, s * 0.72), fill=colour)
        draw.rectangle((s * 0.1, s * 0.7, s * 0.9, s * 0.78), fill=colour)
        draw.ellipse((s * 0.42, s * 0.78, s * 0.58, s * 0.92), fill=colour)
    return paint


def paint_note(draw, s):
    draw.polygon([(s * 0.15, s * 0.08), (s * 0.65, s * 0.08), (s * 0.85, s * 0.28),
                  (s * 0.85, s * 0.92), (s * 0.15, s * 0.92)], fill=(255, 240, 150), outline=EDGE,
                 width=s // 24)
    for row in (0.4, 0.55, 0.7):
        draw.line([(s * 0.25, s * row), (s * 0.75, s * row)], fill=EDGE, width=s // 24)


def paint_clip(draw, s):
    w = max(2, s // 10)
    draw.rounded_rectangle((s * 0.3, s * 0.05, s * 0.7, s * 0.95), radius=s * 0.2, outline=EDGE,
                           width=w)
    draw.rounded_rectangle((s * 0.42, s * 0.2, s * 0.58, s * 0.75), radius=s * 0.08, outline=EDGE,
                           width=w)


def paint_recur(draw, s):
    w = max(3, s // 9)
    draw.arc((s * 0.15, s * 0.15, s * 0.85, s * 0.85), 30, 320, fill=ACCENT["meeting"], width=w)
    draw.polygon([(s * 0.95, s * 0.25), (s * 0.62, s * 0.32), (s * 0.85, s * 0.58)],
                 fill=ACCENT["meeting"])


def paint_blank(draw, s):
    del draw, s  # an empty cell of the same size as the recur and clip marks


def paint_magnifier(draw, s):
    draw.ellipse((s * 0.1, s * 0.1, s * 0.62, s * 0.62), outline=INK, width=s // 10)
    draw.line([(s * 0.55, s * 0.55), (s * 0.9, s * 0.9)], fill=INK, width=s // 7)


def paint_eye(draw, s):
    draw.ellipse((s * 0.05, s * 0.25, s * 0.95, s * 0.75), fill=WHITE, outline=INK, width=s // 16)
    draw.ellipse((s * 0.35, s * 0.32, s * 0.65, s * 0.68), fill=ACCENT["meeting"])


def paint_people(draw, s):
    for x, colour in ((0.32, ACCENT["meeting"]), (0.68, ACCENT["task"])):
        draw.ellipse((s * (x - 0.12), s * 0.15, s * (x + 0.12), s * 0.4), fill=colour)
        draw.pieslice((s * (x - 0.22), s * 0.45, s * (x + 0.22), s * 1.05), 180, 360, fill=colour)


def paint_goto(draw, s):
    draw.rectangle((s * 0.1, s * 0.15, s * 0.9, s * 0.9), fill=WHITE, outline=INK, width=s // 16)
    draw.rectangle((s * 0.1, s * 0.15, s * 0.9, s * 0.32), fill=ACCENT["reminder"])
    draw.polygon([(s * 0.3, s * 0.45), (s * 0.75, s * 0.6), (s * 0.3, s * 0.78)], fill=INK)


def paint_lock(draw, s):
    draw.arc((s * 0.28, s * 0.08, s * 0.72, s * 0.6), 180, 360, fill=INK, width=s // 10)
    draw.line([(s * 0.28, s * 0.34), (s * 0.28, s * 0.45)], fill=INK, width=s // 10)
    draw.line([(s * 0.72, s * 0.34), (s * 0.72, s * 0.45)], fill=INK, width=s // 10)
    draw.rectangle((s * 0.18, s * 0.45, s * 0.82, s * 0.92), fill=ACCENT["reminder"])


def favicon(directory):
    # The site's icon in the browser's tab: a calendar leaf, drawn large and
    # reduced, on a transparent ground.
    size, scale = 32, 8
    s = size * scale
    image = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle((s * 0.06, s * 0.12, s * 0.94, s * 0.94), radius=s * 0.12,
                           fill=WHITE, outline=EDGE, width=s // 20)
    draw.rounded_rectangle((s * 0.06, s * 0.12, s * 0.94, s * 0.38), radius=s * 0.12,
                           fill=ACCENT["meeting"])
    draw.rectangle((s * 0.06, s * 0.28, s * 0.94, s * 0.38), fill=ACCENT["meeting"])
    for x in (0.3, 0.7):
        draw.rounded_rectangle((s * (x - 0.05), s * 0.03, s * (x + 0.05), s * 0.24),
                               radius=s * 0.04, fill=INK)
    for row in range(2):
        for col in range(3):
            x0 = s * (0.2 + col * 0.22)
            y0 = s * (0.48 + row * 0.22)
            colour = ACCENT["reminder"] if (row, col) == (1, 2) else EDGE
            draw.rectangle((x0, y0, x0 + s * 0.14, y0 + s * 0.13), fill=colour)
    image.resize((size, size), Image.LANCZOS).save(os.path.join(directory, "favicon.png"))


def background(directory):
    # A quiet tile behind every page.
    size = 64
    image = Image.new("RGB", (size, size), (236, 240, 247))
    draw = ImageDraw.Draw(image)
    for i in range(0, size, 8):
        draw.point([(i, (i * 3) % size), ((i * 5 + 3) % size, i + 4)], fill=(226, 232, 242))
    save(image, directory, "bg4.gif")


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: draw_icons.py <directory>\n")
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    background(out)
    favicon(out)

    # The toolbar of the calendar views and the day steps beside it.
    for name, label in [("inboxb", "In Box"), ("daily", "Daily"), ("weekly", "Weekly"),
                        ("monthly", "Monthly"), ("browse", "Browse"), ("proxy", "Proxy"),
                        ("goto", "Go To"), ("find", "Find"), ("secure", "Security"),
                        ("help", "Help")]:
        button(out, name + ".gif", label, height=30, min_width=72)
    button(out, "today.gif", "Today", min_width=80)
    button(out, "todayl.gif", "\u25c0 Day", min_width=60)
    button(out, "todayr.gif", "Day \u25b6", min_width=60)
    # The section jump bar.
    for name, label in [("u", "\u25b2 Top"), ("m", "Meetings"), ("t", "Tasks"),
                        ("r", "Reminders"), ("a", "Notes"), ("d", "\u25bc End")]:
        button(out, name + ".gif", label, height=20)

    # Item kinds: their marks and the new-item buttons of the sections.
    pictogram(out, "meeting1.gif", 32, paint_clock(ACCENT["meeting"]))
    pictogram(out, "task1.gif", 32, paint_tick(ACCENT["task"]))
    pictogram(out, "remind1.gif", 32, paint_bell(ACCENT["reminder"]))
    button(out, "meeting2.gif", "New Meeting")
    button(out, "task2.gif", "New Task")
    button(out, "remind2.gif", "New Reminder")
    pictogram(out, "addnote.gif", 32, paint_note)
    pictogram(out, "recur2.gif", 32, paint_recur)
    pictogram(out, "recur.gif", 16, paint_recur, transparent=True)
    pictogram(out, "papclip.gif", 16, paint_clip, transparent=True)
    pictogram(out, "blankrecur.gif", 16, paint_blank, transparent=True)
    pictogram(out, "ckbox.gif", 14, paint_tick(INK, ticked=False))
    pictogram(out, "ckboxck.gif", 14, paint_tick(INK))
    button(out, "inbox2.gif", "In Box", height=32, min_width=80)
    button(out, "inbox2b.gif", "In Box \u2709", height=32, min_width=80, face=(255, 214, 160))

    # The dialog pages' title marks.
    pictogram(out, "browse2.gif", 48, paint_eye)
    pictogram(out, "proxy2.gif", 48, paint_people)
    pictogram(out, "goto2.gif", 48, paint_goto)
    pictogram(out, "find2.gif", 48, paint_magnifier)
    pictogram(out, "secure2.gif", 48, paint_lock)

    # Tab bars: the editor's five tabs per item kind, the Security dialog's two.
    for first, kind in ((1, "meeting"), (6, "task"), (11, "reminder")):
        for i in range(len(EDITOR_TABS)):
            name = ("tabs%d.gif" if kind == "meeting" else "tab%d.gif") % (first + i)
            tab_bar(out, name, EDITOR_TABS, i, ACCENT[kind])
    tab_bar(out, "tabperm.gif", ["Permissions", "Password"], 0, ACCENT["meeting"])
    tab_bar(out, "tabpass.gif", ["Permissions", "Password"], 1, ACCENT["meeting"])

    # Arrows between two lists.
    for suffix in ("", "b", "p"):
        arrow_button(out, "adarrow%s.gif" % suffix, "Add", True)
        arrow_button(out, "remove%s.gif" % (suffix or "a"), "Remove", False)

    # Labelled buttons of the forms.
    for name, label in [
            ("blogin", "Log In Again"), ("shodata", "Show Database"),
            ("shodatab", "Show Database"), ("shodatcp", "Show Database"),
            ("shodatap", "Show Database"), ("shogroup", "Show Group"),
            ("shogroupb", "Show Group"), ("shogrupcp", "Show Group"),
            ("shogrupp", "Show Group"), ("shoavail", "Show Availability"),
            ("shoavail2", "Show Availability"), ("hideavail", "Hide Availability"),
            ("select", "Select"), ("selectp", "Select"), ("seleccp", "Select"),
            ("shoresp", "Show Responses"), ("shostat", "Show Status"), ("viewatt", "View Note"),
            ("creatnew", "Create New"), ("Baddnote", "Add Note"), ("Bmodnote", "Change Note"),
            ("BDnote", "Delete Note"), ("setcrit", "Set Criteria"), ("setperm", "Set Permissions"),
            ("setrecur", "Set Interval"),
            ("view", "View"), ("show", "Show"), ("setmeet", "Set Meeting Time"),
            ("findfree", "Find Free Time"), ("findnext", "Find Next"), ("return", "Return"),
            ("viewfind", "View Item"), ("enter", "Enter"), ("verify", "Verify")]:
        button(out, name + ".gif", label)
    return 0


if __name__ == "__main__":
    sys.exit(main())
