// The agent's credentials and certificates for every request: root certificates, client certificate, basic-auth token.
