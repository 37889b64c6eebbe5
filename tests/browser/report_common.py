"""What the browser tests of orvisk-batch's HTML report share: running the
programs, their arguments, and the colour of the first class's outlines."""
import argparse
import os
import subprocess

ROUND_COLOUR = (0, 229, 255)  # the outline of the first template's class


def run(command, folder=None, env=None):
    """The exit status and standard error of a command."""
    done = subprocess.run(command, capture_output=True, text=True, errors="replace", cwd=folder, env=env,
                          timeout=600)
    return done.returncode, done.stderr


def near(pixel, colour, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def arguments(*extra):
    """The programs and the sample folder, as absolute paths; `extra` names more options."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", required=True)
    parser.add_argument("--make-sample", required=True)
    parser.add_argument("--sample", required=True)
    for option in extra:
        parser.add_argument(option, default="")
    args = parser.parse_args()
    args.batch, args.make_sample, args.sample = map(os.path.abspath, (args.batch, args.make_sample, args.sample))
    return args
