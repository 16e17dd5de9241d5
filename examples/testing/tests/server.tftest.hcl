# Against a real zelk server: set TF_VAR_zelk_endpoint and TF_VAR_zelk_token
# (or ZELK_ENDPOINT and ZELK_TOKEN) first.

run "reads_the_database_folder" {
  command = apply

  assert {
    condition     = output.database_secret_names == tolist(["DB_HOST", "DB_PASSWORD", "DB_PORT", "DB_USER"])
    error_message = "the /database folder does not hold the expected secrets"
  }

  assert {
    condition     = startswith(output.database_url, "postgres://")
    error_message = "database_url is not a postgres URL"
  }
}
