# Reads data.jsonl, json.loads per line.
import json

rows = 0
with open("data.jsonl") as f:
    for line in f:
        json.loads(line)
        rows += 1
print(rows)
