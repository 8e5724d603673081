# The sieve of Eratosthenes over a list of 5,000,000 flags, counting the
# primes.
n = 5000000
composite = [None] * (n + 1)
count = 0
for i in range(2, n + 1):
    if composite[i] is None:
        count = count + 1
        for j in range(i * i, n + 1, i):
            composite[j] = True
print(count)
