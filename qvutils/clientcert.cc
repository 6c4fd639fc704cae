// The client certificate: the private key, the CSR and the enrolment answer.
