# Reference results for the Crypto tests: for each line of IN (the input
# bytes in hexadecimal) one line of OUT with, separated by tabs, the SHA-1
# and SHA-256 digests in hexadecimal, standard base64, unpadded base64url,
# hexadecimal and percent-encoding of the input.
import base64
import hashlib
import sys
import urllib.parse

with open(sys.argv[1]) as f, open(sys.argv[2], "w") as out:
    for line in f.read().split("\n")[:-1]:
        data = bytes.fromhex(line)
        out.write("\t".join([
            hashlib.sha1(data).hexdigest(),
            hashlib.sha256(data).hexdigest(),
            base64.b64encode(data).decode(),
            base64.urlsafe_b64encode(data).decode().rstrip("="),
            data.hex(),
            urllib.parse.quote(data, safe=""),
        ]) + "\n")
