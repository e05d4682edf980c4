"""The sample documents ipptool's IPP Everywhere suite prints (it skips a print test whose
file is missing): PWG raster pages, JPEG pictures and PDF documents, all drawn by Ghostscript
from the small PostScript programs below. Made once into a cache folder under the build
folder; a folder is complete once its stamp file exists."""

import os
import shutil
import subprocess
import tempfile

# Page sizes in points, and the PostScript that draws each sample (colour bars, grey steps
# and a line of text, so that a page that arrives blank or cut shows it).
SIZES = {"a4": (595, 842), "letter": (612, 792), "4x6": (288, 432)}
DRAW = """
/pw {w} def /ph {h} def
/Helvetica findfont 18 scalefont setfont
0 1 5 {{ /i exch def
  i 0 eq {{1 0 0}} if i 1 eq {{0 1 0}} if i 2 eq {{0 0 1}} if
  i 3 eq {{0 1 1}} if i 4 eq {{1 0 1}} if i 5 eq {{1 1 0}} if setrgbcolor
  36 i pw 72 sub 6 div mul add ph 144 sub pw 72 sub 6 div 72 rectfill }} for
0 1 9 {{ /i exch def i 9 div setgray 36 i pw 72 sub 10 div mul add ph 240 sub pw 72 sub 10 div 72 rectfill }} for
0 setgray 36 ph 280 sub moveto ({label}) show
"""
# PWG raster types as Ghostscript's pwgraster device makes them: colour space, bits per colour.
PWG_TYPES = {"black_1": (3, 1), "sgray_8": (18, 8), "srgb_8": (19, 8), "srgb_16": (19, 16), "cmyk_8": (6, 8)}
# The documents of the suite: name -> (paper, pages); the pictures are one 4x6 page each.
DOCUMENTS = {"document-a4": ("a4", 3), "document-letter": ("letter", 3),
             "onepage-a4": ("a4", 1), "onepage-letter": ("letter", 1),
             "color.jpg-4x6": ("4x6", 1), "gray.jpg-4x6": ("4x6", 1)}
RESOLUTIONS = (150, 180, 300, 360, 600, 720)
VERSION = "1"


def _program(paper, pages, label, gray=False):
    w, h = SIZES[paper]
    body = "".join(f"{DRAW.format(w=w, h=h, label=f'{label} page {n}')}showpage\n" for n in range(1, pages + 1))
    head = f"%!PS\n<< /PageSize [{w} {h}] >> setpagedevice\n"
    if gray:  # every colour drawn as its grey
        head += "/setrgbcolor { 0.11 mul exch 0.59 mul add exch 0.3 mul add setgray } bind def\n"
    return head + body


def _gs(args, ps_path):
    return subprocess.Popen(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", *args, ps_path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make(cache_root):
    """The folder holding document-a4.pdf, document-letter.pdf, color.jpg, gray.jpg and
    pwg-raster-samples-<R>dpi/<type>/... for every resolution and type the suite names: ipptool
    refuses a suite naming a file it cannot read, even in a test it skips (the suite runs the
    print tests of the resolutions and types the printer advertises)."""
    if shutil.which("gs") is None:
        raise AssertionError("Ghostscript (gs) is not installed (scripts/install-deps.sh installs it)")
    folder = os.path.join(cache_root, f"ipp-samples-v{VERSION}")
    if os.path.isfile(os.path.join(folder, ".complete")):
        return folder
    os.makedirs(cache_root, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".ipp-samples-", dir=cache_root)
    sources = {}
    for name, (paper, pages) in DOCUMENTS.items():
        path = os.path.join(work, f"{name}.ps")
        with open(path, "w", encoding="ascii") as f:
            f.write(_program(paper, pages, name, gray=name.startswith("gray")))
        sources[name] = path
    jobs = [
        _gs(["-sDEVICE=pdfwrite", f"-o{work}/document-a4.pdf"], sources["document-a4"]),
        _gs(["-sDEVICE=pdfwrite", f"-o{work}/document-letter.pdf"], sources["document-letter"]),
        _gs(["-sDEVICE=jpeg", "-r100", f"-o{work}/color.jpg"], sources["color.jpg-4x6"]),
        _gs(["-sDEVICE=jpeggray", "-r100", f"-o{work}/gray.jpg"], sources["gray.jpg-4x6"]),
    ]
    for dpi in RESOLUTIONS:
        for t in PWG_TYPES:
            space, bits = PWG_TYPES[t]
            sub = os.path.join(work, f"pwg-raster-samples-{dpi}dpi", t.replace("_", "-"))
            os.makedirs(sub)
            # The suite has only the colour picture in 16 bits.
            names = ["color.jpg-4x6"] if t == "srgb_16" else list(DOCUMENTS)
            for name in names:
                out = os.path.join(sub, f"{name}-{t.replace('_', '-')}-{dpi}dpi.pwg")
                jobs.append(_gs(["-sDEVICE=pwgraster", f"-r{dpi}", f"-dcupsColorSpace={space}",
                                 f"-dcupsBitsPerColor={bits}", f"-o{out}"], sources[name]))
                while sum(1 for j in jobs if j.poll() is None) >= 4:
                    jobs[[j.poll() is None for j in jobs].index(True)].wait()
    for j in jobs:
        _, err = j.communicate()
        if j.returncode != 0:
            raise AssertionError(f"Ghostscript failed making the IPP samples: {err.decode(errors='replace')[-500:]}")
    open(os.path.join(work, ".complete"), "w").close()
    try:
        os.rename(work, folder)
    except OSError:  # another run made it meanwhile
        shutil.rmtree(work, ignore_errors=True)
    return folder
