# All secrets in the root folder of the "payments" project's "prod" environment.
data "zelk_secrets" "payments" {
  project     = "payments"
  environment = "prod"
}

# Only the secrets in the "/database" folder.
data "zelk_secrets" "payments_db" {
  project     = "payments"
  environment = "prod"
  folder      = "/database"
}

# A single secret; outputs that carry secrets must be marked sensitive.
output "payments_db_password" {
  value     = data.zelk_secrets.payments_db.values["DB_PASSWORD"]
  sensitive = true
}

# Key names are not secret by themselves: nonsensitive() makes them usable
# where Terraform needs known, non-sensitive values, such as for_each.
output "payments_secret_names" {
  value = sort(nonsensitive(keys(data.zelk_secrets.payments.values)))
}
